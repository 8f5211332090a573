// The address a call comes from. Behind a reverse proxy the TCP peer is the
// proxy itself; only the proxies listed with -trust-proxy are believed about
// the client (their X-Forwarded-For), so nobody else can choose the address
// their tries are counted against. Immutable after set-up; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sys/status.h"

namespace qel::relay {

// The key a client's tries are counted under: an IPv4 address itself, an IPv6
// address its /64, the least a site or a home line is given, so one network
// cannot take fresh tries by rotating the addresses it owns.
std::string limitKey(std::string_view client);

class TrustedProxies {
 public:
  // Adds ranges: "10.0.0.0/8", "192.0.2.7", "fd00::/8", "::1", or a comma list
  // of them. kInvalidArgument names the entry that is not one.
  Status add(std::string_view list);
  bool empty() const { return ranges_.empty(); }
  bool contains(std::string_view address) const;

  // The client of a call whose TCP peer is `peer` and whose X-Forwarded-For
  // headers, comma-joined, are `forwardedFor`: the peer unless it is a trusted
  // proxy; else the right-most forwarded address that is not one.
  std::string clientOf(const std::string& peer, std::string_view forwardedFor) const;

 private:
  struct Range {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace qel::relay
