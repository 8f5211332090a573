/*
 * Handles the daemon's relay operations and launches session processes. A start first resolves a
 * free name and reserves it under a process-wide lock. It then spawns a session child, records it
 * in the engine table when there is one, and polls the saved session until the child registers a
 * code or ends. A scoped guard holds the reservation through the whole poll and drops it on every
 * return. Wake needs an existing saved session and returns as soon as the child is spawned.
 */
#include "machine/daemon.h"

#include <mutex>

#include "host/host.h"
#include "host/saved_session.h"
#include "host/session_names.h"
#include "machine/dir_listing.h"
#include "machine/engine_state.h"
#include "machine/session_child.h"
#include "machine/spawn_session.h"
#include "ops/paths.h"
#include "proto/machine_records.h"
#include "support/language.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/machine.h"
#include "sys/text.h"
#include "term/ui.h"

namespace qel {
namespace {

// With a check every 250 ms, a start waits about 60 × 250 ms = 15 s for registration before it
// reports failure.
constexpr int kRegisterChecks = 60;
constexpr std::chrono::milliseconds kRegisterCheckEvery{250};

// A missing positional argument reads as an empty string, so a start given only a directory gets
// an automatic name and an empty group and mode.
std::string argAt(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : ""; }

// A path that can't be examined counts as not a directory, so a missing path and a plain file fail
// alike.
bool isDirectory(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  return info.ok() && info->isDir;
}

// Names being started: each is held from its check until its wait ends, so two
// starts of one name at once cannot both launch.
class Reservations {
 public:
  // Chooses the name and reserves it; false when it is taken (saved or being started).
  bool reserve(const std::string& folder, const std::string& given, std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    name = chooseName(folder, given, names_);
    // Both checks run again after chooseName, because a given name comes back from resolveName
    // without either check being applied to it.
    if (names_.count(baseName(name)) || pathExists(sessionFileOf(name))) return false;
    names_.insert(baseName(name));
    return true;
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    names_.erase(baseName(name));
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

Reservations& reservations() {
  static Reservations* r = new Reservations;  // Lives until the process ends; request threads use it.
  return *r;
}

}  // namespace

// A given name becomes whatever resolveName makes of it, taken or not; per the tests, "work"
// becomes "proj-work", or "work" when a session of that name is saved.
std::string chooseName(const std::string& folder, const std::string& given, const std::set<std::string>& reserved) {
  if (!given.empty()) return resolveName(folder, given);
  auto taken = [&](const std::string& name) {
    return reserved.count(baseName(name)) || pathExists(sessionFileOf(name));
  };
  std::string name = folder + "-default";
  // Numbering starts at 2 because "-default" acts as the first. With proj-default and proj-2 saved
  // and proj-3 reserved, the loop passes proj-default, proj-2 and proj-3 and returns proj-4.
  for (int n = 2; taken(name); ++n) name = fill("%s-%d", {folder, std::to_string(n)});
  return name;
}

[[noreturn]] void runDaemon(Host& host) {
  // Without a key the process exits with code 2 before it connects.
  if (host.key.empty()) {
    writeStdout(L("[qel-host] -daemon needs your account key: qel-host -daemon -key <key from the web console>") +
                "\n");
    exitProcess(2);
  }
  host.daemon = true;
  host.ui->setHeadless(true);
  std::string machine = hostName();
  sessionName = "_daemon";
  host.connect(false);
  writeStdout(fill(L("[qel-host] daemon for %s is online: open the web console to browse this machine and start "
                     "sessions.\n"),
                   {machine}));
  host.loop();
}

OpResult daemonOp(Host& host, const Request& request) {
  // Exit code 2 marks a malformed request (an unknown op here, missing arguments in wake), and 1
  // marks a failure of a well-formed one.
  if (request.op == "ping") return {"pong", 0};
  if (request.op == "ls") return list(request.args, host.dir);
  if (request.op == "start") return startSession(host, request.args);
  if (request.op == "wake") return wakeSession(host, request.args);
  return {"unknown op " + request.op, 2};
}

OpResult startSession(Host& host, const std::vector<std::string>& args) {
  std::string dir = abs(host.dir, argAt(args, 0));
  std::string given = trimSpace(argAt(args, 1));
  std::string group = trimSpace(argAt(args, 2));
  std::string mode = argAt(args, 3);
  // The directory is checked before any reservation, so a bad path never holds a name.
  if (!isDirectory(dir)) return {"not a directory: " + dir, 1};

  std::string name;
  if (!reservations().reserve(baseName(dir), given, name))
    return {"a session named " + name + " already exists on this machine; pick another name", 1};
  // The destructor releases the reservation on every return below, including a failed spawn and
  // the timeout.
  struct Release {
    std::string name;
    ~Release() { reservations().release(name); }
  } release{name};

  Result<std::shared_ptr<SessionChild>> child =
      spawnSession({host.relay, host.key, dir, name, group, mode, /*noUpdate=*/false});
  if (!child.ok()) return {child.status().message(), 1};
  // The child is recorded before polling, so one that never registers can still be found and
  // stopped through the engine.
  if (host.eng) host.eng->add(name, *child);

  for (int check = 0; check < kRegisterChecks; ++check) {
    // The sleep between checks ends early when the child ends.
    bool ended = (*child)->waitEnded(kRegisterCheckEvery);
    Result<SavedSession> saved = loadSavedSession(name);
    // Registration is detected by the saved session gaining a non-empty code, not by the child's
    // state.
    if (saved.ok() && !saved->code.empty())
      return {encodeStartResult({saved->code, joinMessage(host.relay, saved->code), name}), 0};
    // The saved session is loaded once more after the child ends, so a child that wrote its code
    // and exited within one interval still counts as started.
    if (ended) break;
  }
  // The child is left running: it may still register, and the engine still lists it.
  Result<std::string> log = readFile(sessionLogPath(name));
  // Only the last five log lines are returned; an unreadable log gives an empty tail.
  return {"the session did not start: " + lastLines(log.valueOr(""), 5), 1};
}

OpResult wakeSession(Host& host, const std::vector<std::string>& args) {
  // Unlike start, wake requires both the directory and the name.
  if (args.size() < 2 || args[1].empty()) return {"wake: dir and name needed", 2};
  std::string dir = abs(host.dir, args[0]);
  std::string name = baseName(args[1]);
  // The saved session is checked before the directory, so a removed session is reported as removed
  // even when its folder is gone too.
  if (!pathExists(sessionFileOf(name)))
    return {"this machine has no saved session " + name + " (it was started by another user account or removed)", 1};
  if (!isDirectory(dir)) return {"the session directory is gone: " + dir, 1};
  // No group or mode is passed, and noUpdate is true, unlike in start.
  Result<std::shared_ptr<SessionChild>> child = spawnSession({host.relay, host.key, dir, name, "", "", true});
  if (!child.ok()) return {child.status().message(), 1};
  if (host.eng) host.eng->add(name, *child);
  // "started" only means the child was spawned; wake does not wait for it to register.
  return {"started", 0};
}

}  // namespace qel
