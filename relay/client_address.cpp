#include "client_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "sys/text.h"

namespace qel::relay {
namespace {

struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// An IPv4 or IPv6 address; an IPv4 address mapped into IPv6 (as a dual-stack
// socket reports it) is taken as the IPv4 address it is.
std::optional<Address> parseAddress(std::string_view text) {
  std::string s(trimSpace(std::string(text)));
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.family = AF_INET;
  } else {
    a.family = AF_INET6;
  }
  return a;
}

// One text per address, so each is counted under one key however it was written.
std::string canonical(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace

std::string limitKey(std::string_view client) {
  std::optional<Address> a = parseAddress(client);
  if (!a) return std::string(client);
  if (a->family == AF_INET6) std::memset(a->bytes.data() + 8, 0, 8);
  return a->family == AF_INET6 ? canonical(*a) + "/64" : canonical(*a);
}

Status TrustedProxies::add(std::string_view list) {
  for (const std::string& raw : split(std::string(list), ",")) {
    std::string entry = trimSpace(raw);
    if (entry.empty()) continue;
    size_t slash = entry.find('/');
    std::optional<Address> a = parseAddress(entry.substr(0, slash));
    Status bad(Code::kInvalidArgument, "-trust-proxy: not an address or CIDR range: " + entry);
    if (!a) return bad;
    int most = a->family == AF_INET ? 32 : 128;
    int prefix = most;
    if (slash != std::string::npos) {
      std::string bits = entry.substr(slash + 1);
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return bad;
      prefix = std::stoi(bits);
      if (prefix > most) return bad;
    }
    ranges_.push_back({a->family, a->bytes, prefix});
  }
  return Status::Ok();
}

bool TrustedProxies::contains(std::string_view address) const {
  std::optional<Address> a = parseAddress(address);
  if (!a) return false;
  for (const Range& r : ranges_) {
    if (r.family != a->family) continue;
    int whole = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.bytes.data(), a->bytes.data(), static_cast<size_t>(whole)) != 0) continue;
    unsigned mask = (0xff00u >> rest) & 0xffu;
    if (rest == 0 || (r.bytes[whole] & mask) == (a->bytes[whole] & mask)) return true;
  }
  return false;
}

std::string TrustedProxies::clientOf(const std::string& peer, std::string_view forwardedFor) const {
  std::optional<Address> p = parseAddress(peer);
  std::string client = p ? canonical(*p) : peer;
  if (!contains(peer)) return client;
  // Each trusted proxy appends the address it was called from: walk back past
  // them to the first hop that none of them is.
  std::vector<std::string> hops = split(std::string(forwardedFor), ",");
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    std::string hop = trimSpace(*it);
    if (hop.empty()) continue;
    std::optional<Address> a = parseAddress(hop);
    client = a ? canonical(*a) : hop;
    if (!a || !contains(hop)) break;
  }
  return client;
}

}  // namespace qel::relay
