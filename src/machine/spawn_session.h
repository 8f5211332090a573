// Launching one session process of this same program, headless, in its own
// session, with its output appended to ~/.qel-host/logs/session-<name>.log.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sys/status.h"

namespace qel {

class SessionChild;

struct SessionLaunch {
  std::string relay;  // the relay base URL the child connects to
  std::string key;    // account key, handed over as QEL_KEY
  std::string dir;
  std::string name;
  std::string group;
  std::string mode;
  bool noUpdate = false;  // adds "-no-update"
};

// Starts the child and its waiter. Errors: "cannot find executable path", the
// log's open error, the start error.
Result<std::shared_ptr<SessionChild>> spawnSession(const SessionLaunch& launch);

// `environment` with every QEL_KEY entry replaced by one for `key`, last.
std::vector<std::string> withKey(std::vector<std::string> environment, const std::string& key);

// ~/.qel-host/logs/session-<last path element of name>.log
std::string sessionLogPath(const std::string& name);
// The last n lines of the trimmed text.
std::string lastLines(const std::string& text, size_t n);

}  // namespace qel
