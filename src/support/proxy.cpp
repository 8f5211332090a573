/*
 * Turns QEL_PROXIES into an ordered list and installs a chooser that, for each request, walks that
 * list and returns the first entry whose host:port accepts a TCP connection. Probe results are
 * cached per host:port and read under one mutex. Because the walk stops at the first success,
 * entries after the chosen one are not probed.
 */
#include "support/proxy.h"

#include <memory>

#include "sys/http_client.h"
#include "sys/machine.h"
#include "sys/text.h"
#include "sys/url_probe.h"

namespace qel {
namespace {

constexpr std::chrono::seconds kProbeFresh{5};
constexpr std::chrono::milliseconds kProbeLimit{1500};

}  // namespace

std::vector<ProxyEntry> parseProxyList(std::string_view value) {
  std::vector<ProxyEntry> entries;
  for (const std::string& raw : split(value, ",")) {
    std::string piece = trimSpace(raw);
    if (piece.empty()) continue;
    if (piece.find("://") == std::string::npos) piece = "http://" + piece;
    Result<UrlAuthority> authority = parseUrlAuthority(piece);
    if (!authority.ok()) continue;
    entries.push_back({piece, authority->host, authority->port});
  }
  return entries;
}

ProxyList::ProxyList(std::vector<ProxyEntry> entries, Clock clock, Probe probe)
    : entries_(std::move(entries)), clock_(std::move(clock)), probe_(std::move(probe)) {}

std::string ProxyList::choose() {
  for (const ProxyEntry& entry : entries_)
    if (reachable(entry)) return entry.url;
  return "";
}

bool ProxyList::reachable(const ProxyEntry& entry) {
  if (entry.port.empty()) return false;
  // The lock spans the probe: concurrent callers wait, then find the fresh cached result.
  std::lock_guard lock(mu_);
  auto it = cache_.find(entry.hostPort());
  // Strictly under 5 s: a result exactly 5 s old is probed again.
  if (it != cache_.end() && clock_() - it->second.at < kProbeFresh) return it->second.ok;
  bool ok = probe_(entry);
  cache_[entry.hostPort()] = {ok, clock_()};
  return ok;
}

void setupProxy() {
  std::vector<ProxyEntry> entries = parseProxyList(getEnv("QEL_PROXIES"));
  if (entries.empty()) return;
  auto list = std::make_shared<ProxyList>(
      std::move(entries), [] { return std::chrono::steady_clock::now(); },
      [](const ProxyEntry& entry) { return tcpConnects(entry.host, entry.port, kProbeLimit); });
  // The request URL is ignored; the shared list and its cache stay alive inside the chooser after
  // setupProxy returns.
  setProxyChooser([list](const std::string&) -> std::optional<std::string> { return list->choose(); });
}

}  // namespace qel
