#include "machine/spawn_session.h"

#include "host/session_names.h"
#include "host/state_dirs.h"
#include "machine/session_child.h"
#include "sys/files.h"
#include "sys/machine.h"
#include "sys/process.h"
#include "sys/self_path.h"
#include "sys/text.h"

namespace qel {
namespace {

// Each value its own argument, even when empty.
std::vector<std::string> sessionArgs(const SessionLaunch& launch) {
  std::vector<std::string> args = {"-relay", launch.relay, "-dir",     launch.dir, "-name", launch.name,
                                   "-group", launch.group, "-headless", "-mode",   launch.mode};
  if (launch.noUpdate) args.push_back("-no-update");
  return args;
}

}  // namespace

std::vector<std::string> withKey(std::vector<std::string> environment, const std::string& key) {
  // getenv takes the first entry of a name, so an inherited key must go, not
  // merely be followed by ours.
  std::erase_if(environment, [](const std::string& e) { return startsWith(e, "QEL_KEY="); });
  environment.push_back("QEL_KEY=" + key);
  return environment;
}

std::string sessionLogPath(const std::string& name) {
  return joinPath(joinPath(stateDir(), "logs"), "session-" + baseName(name) + ".log");
}

std::string lastLines(const std::string& text, size_t n) {
  std::vector<std::string> lines = split(trimSpace(text), "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return join(lines, "\n");
}

Result<std::shared_ptr<SessionChild>> spawnSession(const SessionLaunch& launch) {
  const Result<std::string>& self = startupPath();
  if (!self.ok()) return Status(Code::kNotFound, "cannot find executable path");
  std::string log = sessionLogPath(launch.name);
  // Never a log in a folder another user could read or plant a link in.
  if (Status made = makeStateDir("logs"); !made.ok()) return made;
  Result<int> logFd = openAppend(log, 0600);
  if (!logFd.ok()) return logFd.status();

  Command command;
  command.argv = sessionArgs(launch);
  command.argv.insert(command.argv.begin(), *self);
  command.dir = launch.dir;
  // Its own session: off our terminal and process group, and it outlives us.
  command.group = Command::Group::kNewSession;
  command.env = withKey(environment(), launch.key);
  Result<Child> child = spawnProcess(command, Output{Output::Kind::kFd, *logFd});
  closeFd(*logFd);
  if (!child.ok()) return child.status();
  return SessionChild::watch(child->pid);
}

}  // namespace qel
