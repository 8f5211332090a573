// Proxy choice from QEL_PROXIES: for every request the first listed proxy that
// accepts a TCP connection at that moment, else a direct connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct ProxyEntry {
  std::string url;   // as listed, with "http://" put in front when it had no scheme
  std::string host;  // as written: "[::1]" for an IPv6 address
  std::string port;  // empty when the entry names none: then it is never chosen

  // "host:port": entries that share it share one probe result.
  std::string hostPort() const { return host + ":" + port; }
};

// The entries of a QEL_PROXIES value, in order: split at ",", trimmed, empty
// pieces skipped, "http://" added where there is no "://", and pieces that do
// not parse as URLs dropped.
std::vector<ProxyEntry> parseProxyList(std::string_view value);

// Chooses among the entries. Probe results are kept for 5 s per host:port;
// probes run one at a time under one lock. Thread-safe.
class ProxyList {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Whether a TCP connection to host:port opens (within 1.5 s in real use).
  using Probe = std::function<bool(const ProxyEntry& entry)>;

  ProxyList(std::vector<ProxyEntry> entries, Clock clock, Probe probe);

  // The URL of the first entry whose probe succeeds; "" (direct) when none does.
  std::string choose();

 private:
  bool reachable(const ProxyEntry& entry);

  std::vector<ProxyEntry> entries_;
  Clock clock_;
  Probe probe_;

  struct Probed {
    bool ok = false;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;  // held for a whole probe: one probe at a time
  std::map<std::string, Probed> cache_;  // by hostPort; guarded by mu_, never pruned
};

// Reads QEL_PROXIES and, when it names at least one proxy, makes the chooser
// decide for every HTTP call of the program; otherwise the usual proxy
// variables stay in force. REQUIRES: start-up, before any call is sent.
void setupProxy();

}  // namespace qel
