// Which address a call's tries count against, behind trusted proxies or not.
#include "client_address.h"

#include <gtest/gtest.h>

namespace qel::relay {
namespace {

TEST(TrustedProxies, ForwardedForCountsOnlyFromAListedProxy) {
  TrustedProxies proxies;
  ASSERT_TRUE(proxies.add("10.0.0.0/8, 192.0.2.7").ok());
  ASSERT_TRUE(proxies.add("fd00::/8").ok());
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},  // not a proxy: its header is its own invention
      {"10.1.2.3", "198.51.100.1", "198.51.100.1"},
      {"10.1.2.3", "6.6.6.6, 198.51.100.1", "198.51.100.1"},           // the left part came from the client
      {"10.1.2.3", "198.51.100.1, 10.9.9.9", "198.51.100.1"},          // two trusted hops
      {"10.1.2.3", "198.51.100.1,192.0.2.7,10.9.9.9", "198.51.100.1"},  // one header's entries, unspaced
      {"10.1.2.3", "", "10.1.2.3"},                                     // a proxy's own call
      {"10.1.2.3", "10.4.4.4", "10.4.4.4"},                             // all trusted: the first hop
      {"::ffff:10.1.2.3", "198.51.100.1", "198.51.100.1"},              // a dual-stack socket's view of 10.1.2.3
      {"::ffff:203.0.113.9", "", "203.0.113.9"},
      {"fd12::1", "2001:db8::5", "2001:db8::5"},
      {"fd12::1", "[2001:DB8::5]", "2001:db8::5"},  // one key however the address is written
      {"fe80::1", "2001:db8::5", "fe80::1"},
      {"10.1.2.3", "unknown", "unknown"},
      {"192.0.2.8", "198.51.100.1", "192.0.2.8"},  // next to a listed address is not listed
  };
  for (const Case& c : cases)
    EXPECT_EQ(proxies.clientOf(c.peer, c.forwardedFor), c.client) << c.peer << " with " << c.forwardedFor;

  EXPECT_EQ(TrustedProxies().clientOf("10.1.2.3", "198.51.100.1"), "10.1.2.3") << "no proxies: the peer";
}

TEST(LimitKey, IPv6CountsByItsSlash64) {
  struct Case {
    const char* client;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"[2001:DB8:1:2::ffff]", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(limitKey(c.client), c.key) << c.client;
}

TEST(TrustedProxies, RangesAreCheckedBitByBit) {
  TrustedProxies proxies;
  ASSERT_TRUE(proxies.add("172.16.0.0/12,2001:db8:8000::/33,0.0.0.0/0").ok());
  EXPECT_TRUE(proxies.contains("8.8.8.8"));
  TrustedProxies narrow;
  ASSERT_TRUE(narrow.add("172.16.0.0/12,2001:db8:8000::/33").ok());
  EXPECT_TRUE(narrow.contains("172.31.255.255"));
  EXPECT_FALSE(narrow.contains("172.32.0.0"));
  EXPECT_TRUE(narrow.contains("2001:db8:ffff::1"));
  EXPECT_FALSE(narrow.contains("2001:db8:7fff::1"));
  EXPECT_FALSE(narrow.contains("not an address"));
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "example.com", "10.0.0.0/8x"})
    EXPECT_FALSE(TrustedProxies().add(bad).ok()) << bad;
}

}  // namespace
}  // namespace qel::relay
