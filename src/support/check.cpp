/*
 * Runs the -check report as a series of HTTP requests to the relay, printing one ticked or crossed
 * line per finding: relay health with its timing, the latest release from the version manifest,
 * and the account key via whoami. Any of these end the check at once with exit code 1: an
 * unreachable relay, a missing key, a failed whoami request or a rejected key. A non-200 health
 * status or an outdated program only turns the final code to 1, and the later checks still run.
 */
#include "support/check.h"

#include <chrono>

#include "proto/manifest.h"
#include "support/language.h"
#include "support/release.h"
#include "sys/console.h"
#include "sys/http_client.h"
#include "sys/text.h"
#include "version.h"

namespace qel {
namespace {

constexpr size_t kMaxKeyAnswer = 4096;

void result(bool passed, const std::string& text) {
  // Green tick or red cross, drawn with ANSI colour escapes.
  writeStdout(std::string(passed ? "\033[32m✓\033[0m" : "\033[31m✗\033[0m") + " " + text + "\n");
}

}  // namespace

int runCheck(const std::string& relay, const std::string& key) {
  std::string current = version();
  writeStdout(fill("qel-host %s · %s\nrelay: %s\n", {current, platformTag(), relay}));
  HttpClient http(std::chrono::seconds(10));

  // Noted before the request: the time shown includes connecting (and any proxy).
  auto start = std::chrono::steady_clock::now();
  // Only the status counts: the body is left unread.
  Result<HttpResponse> health = http.send({"GET", relay + "/healthz", {}, ""}, 1);
  if (!health.ok()) {
    result(false, fill(L("cannot reach the relay: %v"), {health.status().message()}));
    return 1;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  bool passed = health->status == 200;
  result(passed, fill(L("relay reachable (HTTP %d, %d ms)"),
                      {std::to_string(health->status), std::to_string(ms.count())}));

  Result<HttpResponse> manifest = http.send({"GET", relay + "/version.json", {}, ""}, kMaxManifest + 1);
  // A failed request or an over-long body skips the version line and leaves the outcome unchanged.
  if (manifest.ok() && manifest->body.size() <= kMaxManifest) {
    std::string latest = decodeManifest(manifest->body).valueOr({}).version;
    if (!latest.empty()) {
      // "dev" passes without comparing; a newer local build also counts as current, e.g. 1.10.0
      // against latest 1.9.0 compares to 1.
      bool isCurrent = current == "dev" || compareVersions(current, latest) >= 0;
      result(isCurrent, fill(L("latest qel-host version: %s (yours: %s)"), {latest, current}));
      passed = passed && isCurrent;
    }
  }

  if (key.empty()) {
    result(false, L("no account key: sessions will not appear in a web account (use -key <key from the web console>)"));
    return 1;
  }
  Result<HttpResponse> whoami = http.send({"GET", relay + "/v1/host/whoami", {{"X-QEL-Key", key}}, ""}, kMaxKeyAnswer);
  if (!whoami.ok()) {
    result(false, fill(L("could not check the key: %v"), {whoami.status().message()}));
    return 1;
  }
  // Only a 200 answer is decoded; any other status, or an answer naming no account, prints the
  // trimmed body as the reason.
  std::string account = whoami->status == 200 ? decodeAccount(whoami->body) : "";
  if (account.empty()) {
    result(false, fill(L("account key rejected: %s"), {trimSpace(whoami->body)}));
    return 1;
  }
  result(true, fill(L("account key accepted: %s"), {account}));
  return passed ? 0 : 1;
}

}  // namespace qel
