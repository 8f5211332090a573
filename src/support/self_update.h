// The self-update at start-up: when the relay publishes a newer release for
// this platform, download it beside the program, check its SHA-256 digest,
// put it in the program's place and restart in it with the same arguments and
// environment. Runs on the main thread before any other thread starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/release.h"
#include "sys/http_client.h"
#include "sys/status.h"

namespace qel {

// The program is some megabytes: a longer download is a fault (or an endless
// answer), stopped there rather than filling the disk beside the program.
constexpr size_t kMaxDownload = size_t{256} << 20;

// What one update works with.
struct UpdateJob {
  std::string relay;              // base URL without a trailing "/"
  std::string version;            // the running program's
  std::string tag;                // platform tag; "" never updates
  std::vector<std::string> argv;  // main's, the program name included
  size_t maxDownload = kMaxDownload;  // a longer download is stopped and dropped
};

// How an update reaches the world; selfUpdate fills in the real ones.
struct UpdateSeams {
  // The manifest, 8 s; a body longer than kMaxManifest may come cut short.
  std::function<Result<HttpResponse>(const HttpRequest&)> fetch;
  std::function<Status(const HttpRequest&, const HttpSink&)> download;  // 120 s
  std::function<Result<std::string>()> ownPath;  // the program file, links resolved
  // Replaces the process with the program at `path`; returns only on failure.
  std::function<Status(const std::string& path, const std::vector<std::string>& argv)> restart;
  std::function<void(const std::string& line)> print;  // one line of standard output
};

// Runs one update. Returns when there is nothing to do or it failed, leaving
// no file of its own behind (an interrupt or terminate signal removes the
// partial download, and the leftovers of runs killed outright are removed
// first); on success it does not return.
void runUpdate(const UpdateJob& job, const UpdateSeams& seams);

// The update of this program against `relay`, skipped when QEL_NO_UPDATE is
// set to anything.
void selfUpdate(const std::string& relay, const std::vector<std::string>& argv);

// Whether this process was started by an update's restart. Reads and removes
// the marker the restart leaves in the environment, so only one update runs
// per start (an asset built with another version than its manifest names
// would otherwise restart forever) and no child ever sees it.
// REQUIRES: start-up, before any thread or child starts.
bool takeUpdateMarker();

}  // namespace qel
