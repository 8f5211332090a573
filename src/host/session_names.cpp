#include "host/session_names.h"

#include <cerrno>

#include "sys/files.h"
#include "sys/machine.h"
#include "sys/text.h"

namespace qel {

std::string sessionName = "default";
std::string sessionGroup;

namespace {

std::string savedFileOf(const std::string& name) { return joinPath(sessionDir(), baseName(name) + ".json"); }

}  // namespace

std::string stateDir() { return joinPath(homeDir(), ".qel-host"); }
std::string sessionDir() { return joinPath(stateDir(), "sessions"); }
std::string sessionFile() { return savedFileOf(sessionName); }
std::string sessionFileOf(const std::string& name) { return savedFileOf(name); }
std::string keyFile() { return joinPath(stateDir(), "key"); }

std::string resolveName(const std::string& folder, const std::string& name) {
  std::string prefixed = folder + "-" + name;
  if (pathExists(savedFileOf(prefixed))) return prefixed;
  if (pathExists(savedFileOf(name))) return name;
  if (startsWith(name, folder + "-")) return name;
  return prefixed;
}

std::string nextFreeName(const std::string& folder) {
  for (int n = 2;; ++n) {
    std::string candidate = fill("%s-%d", {folder, std::to_string(n)});
    // A saved file moves on to the next number. Any other error (a folder we
    // may not search, a name too long) would repeat for every number, so the
    // candidate is taken rather than searching for ever.
    if (statErrno(savedFileOf(candidate)) != 0) return candidate;
  }
}

std::string loadKey(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string env = getEnv("QEL_KEY");
  if (!env.empty()) return env;
  Result<std::string> saved = readFile(keyFile());
  return saved.ok() ? trimSpace(*saved) : "";
}

}  // namespace qel
