#include "machine/app_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "host/host.h"
#include "host/session_names.h"
#include "host/state_dirs.h"
#include "machine/control_api.h"
#include "machine/engine_state.h"
#include "proto/machine_records.h"
#include "proto/rand_hex.h"
#include "support/language.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/machine.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "sys/text.h"
#include "sys/unique_fd.h"
#include "term/ui.h"
#include "version.h"

namespace qel {
namespace {

constexpr size_t kTokenBytes = 24;

// The pid of an engine other than this process that is really running: its
// process is alive and its socket answers. A pid from before a crash or a
// reboot may belong to anything by now.
std::optional<pid_t> otherEngine() {
  Result<std::string> text = readFile(engineFile("engine.json"));
  if (!text.ok()) return std::nullopt;
  Result<int64_t> pid = decodeEnginePid(*text);
  if (!pid.ok() || *pid <= 0 || *pid == ::getpid()) return std::nullopt;
  if (!signalProcess(static_cast<pid_t>(*pid), 0) || !controlAnswers(controlEndpoint())) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

}  // namespace

std::string appDir() { return joinPath(stateDir(), "app"); }
std::string engineFile(const std::string& name) { return joinPath(appDir(), name); }
std::string controlEndpoint() { return engineFile("engine.sock"); }

Result<std::string> startControlAPI(Host& host) {
  Status made = makeStateDir("app");
  if (!made.ok()) return made;
  // Engines started at once would each find no other and each listen: the
  // look for another and the claim of the files are made one start at a
  // time, under a lock on the folder that closing it (or dying) gives back.
  UniqueFd claim(::open(appDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (claim.get() < 0) return errnoStatus("open " + appDir(), errno);
  while (::flock(claim.get(), LOCK_EX) != 0)
    if (errno != EINTR) return errnoStatus("lock " + appDir(), errno);
  if (std::optional<pid_t> other = otherEngine())
    return Status(Code::kExists, fill("an engine is already running (pid %d)", {std::to_string(*other)}));

  std::string token = RandHex(kTokenBytes);
  std::string socket = controlEndpoint();
  Status written = writeFileAtomic(
      engineFile("engine.json"), encodeEngineFile({::getpid(), socket, host.eng->started, token, version()}),
      0600);
  if (!written.ok()) return written;
  Status listening = listenControl(host, socket, token);
  if (!listening.ok()) return listening;
  return socket;
}

void cleanupControl() {
  (void)removeFile(controlEndpoint());
  (void)removeFile(engineFile("engine.json"));
}

void runApp(Host& host) {
  // The signal watcher below must be the only thread that takes these.
  blockSignals();
  setEnv("QEL_NO_UPDATE", "1");  // No session launched from here updates itself.
  if (host.key.empty()) {
    writeStdout(L("[qel-host] -app needs your account key: qel-host -app -key <key from the console>") + "\n");
    exitProcess(2);
  }
  host.daemon = true;
  host.ui->setHeadless(true);
  host.newKey = false;  // The engine never writes the key file.
  host.eng = std::make_shared<EngineState>();
  std::string machine = hostName();
  sessionName = "_daemon";
  host.connect(false);

  Result<std::string> socket = startControlAPI(host);
  if (!socket.ok()) {
    writeStdout(L("[qel-host] engine control API failed: ") + socket.status().message() + "\n");
    exitProcess(1);
  }
  writeStdout(fill(L("[qel-host] engine for %s is online: control %s\n"), {machine, *socket}));

  std::thread([&host] {  // Lives until the first signal, then ends the process.
    (void)waitTermSignal();
    host.eng->stopAll();
    cleanupControl();
    claimExit();
    exitProcess(0);
  }).detach();
  host.loop();
}

}  // namespace qel
