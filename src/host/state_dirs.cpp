/*
 * Guards ~/.qel-host and its sessions, logs and app folders. checkStateDirs runs each through
 * checkPrivateDir, root first, and stops at the first failure; makeStateDir creates the root
 * before the asked folder.
 */
#include "host/state_dirs.h"

#include "host/session_names.h"
#include "sys/files.h"
#include "sys/private_dir.h"

namespace qel {
namespace {

constexpr const char* kStateFolders[] = {"sessions", "logs", "app"};

}  // namespace

Status checkStateDirs() {
  Status root = checkPrivateDir(stateDir());
  if (!root.ok()) return root;
  for (const char* sub : kStateFolders) {
    Status s = checkPrivateDir(joinPath(stateDir(), sub));
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status makeStateDir(const std::string& sub) {
  Status root = makePrivateDir(stateDir(), 0700);
  if (!root.ok() || sub.empty()) return root;
  return makePrivateDir(joinPath(stateDir(), sub), 0700);
}

}  // namespace qel
