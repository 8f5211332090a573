/*
 * Tests proxy list parsing and the choice with its 5-second cache. They use a hand-moved clock and
 * a table-driven prober that counts calls per host:port. The last test runs eight threads against
 * a probe that records how many run at once.
 */
#include "support/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qel {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(ParseProxyList, KeepsWhatParsesInOrder) {
  struct Case {
    std::string value;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"", {}},
      {",, ,", {}},
      {" host:3128 ", {"http://host:3128"}},
      {"a:1,,https://b:2", {"http://a:1", "https://b:2"}},
      {"http://h:abc, http://[::1 ,c:3", {"http://c:3"}},
      {"[::1]:8080", {"http://[::1]:8080"}},
      {"socks5://s:1080", {"socks5://s:1080"}},
      {"noport", {"http://noport"}},  // kept, but never chosen
  };
  for (const Case& c : cases) {
    std::vector<std::string> urls;
    for (const ProxyEntry& e : parseProxyList(c.value)) urls.push_back(e.url);
    EXPECT_EQ(urls, c.urls) << c.value;
  }
  std::vector<ProxyEntry> v6 = parseProxyList("[::1]:8080");
  ASSERT_EQ(v6.size(), 1u);
  // IPv6 hosts keep their brackets, so the cache key is "[::1]:8080".
  EXPECT_EQ(v6[0].hostPort(), "[::1]:8080");
}

// A clock the test moves and a prober that answers from a table and counts.
struct FakeWorld {
  TimePoint now{};
  std::map<std::string, bool> up;  // by host:port
  std::map<std::string, int> probes;

  // The clock and prober capture this, so the FakeWorld must outlive the returned list.
  ProxyList list(const std::string& value) {
    return ProxyList(
        parseProxyList(value), [this] { return now; },
        [this](const ProxyEntry& e) {
          ++probes[e.hostPort()];
          // operator[] makes any unlisted host:port read as down.
          return up[e.hostPort()];
        });
  }
};

TEST(ProxyList, ChoosesTheFirstReachableAndRechecksAfterFiveSeconds) {
  FakeWorld w;
  ProxyList list = w.list("a:1,b:2");
  w.up = {{"a:1", false}, {"b:2", true}};
  EXPECT_EQ(list.choose(), "http://b:2");

  w.up["a:1"] = true;  // back, but the cached failure still holds
  // 4999 ms is still under the 5 s freshness, so a:1 keeps its cached failure.
  w.now += 4999ms;
  EXPECT_EQ(list.choose(), "http://b:2");
  EXPECT_EQ(w.probes["a:1"], 1);
  // Exactly 5 s old is no longer fresh, so a:1 is probed again.
  w.now += 1ms;
  EXPECT_EQ(list.choose(), "http://a:1");
  EXPECT_EQ(w.probes["a:1"], 2);
  EXPECT_EQ(w.probes["b:2"], 1);  // not asked once a is chosen

  w.up = {{"a:1", false}, {"b:2", false}};
  w.now += 5s;
  EXPECT_EQ(list.choose(), "");  // all down: direct
}

TEST(ProxyList, EntriesOfOneHostPortShareAProbe) {
  FakeWorld w;
  // Both a:1 entries share one cache key despite their different schemes.
  ProxyList list = w.list("http://a:1,https://a:1,b:2");
  w.up = {{"a:1", false}, {"b:2", true}};
  EXPECT_EQ(list.choose(), "http://b:2");
  EXPECT_EQ(w.probes["a:1"], 1);
}

TEST(ProxyList, NeverChoosesAnEntryWithoutPort) {
  FakeWorld w;
  ProxyList list = w.list("noport,b:2");
  w.up = {{"noport:", true}, {"b:2", true}};
  EXPECT_EQ(list.choose(), "http://b:2");
  // reachable returns false before probing an entry without a port.
  EXPECT_EQ(w.probes.count("noport:"), 0u);
}

TEST(ProxyList, ProbesOneAtATime) {
  std::atomic<int> running{0}, most{0}, probes{0};
  ProxyList list(
      parseProxyList("a:1,b:2,c:3"), [] { return TimePoint{}; },
      [&](const ProxyEntry&) {
        int now = ++running;
        // Records the highest number of probes seen running at once.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ++probes;
        std::this_thread::yield();
        --running;
        return false;
      });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(list.choose(), ""); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(probes, 3);  // each host:port once: the others waited and took the cached answer
}

}  // namespace
}  // namespace qel
