#include "host/startup.h"

#include <system_error>
#include <thread>

#include "build_info.h"
#include "host/host.h"
#include "host/listing.h"
#include "host/options.h"
#include "host/session_names.h"
#include "host/state_dirs.h"
#include "machine/app_engine.h"
#include "machine/daemon.h"
#include "perms/modes.h"
#include "support/check.h"
#include "support/debug_trace.h"
#include "support/language.h"
#include "support/proxy.h"
#include "support/self_update.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/http_client.h"
#include "sys/large_buffer.h"
#include "sys/machine.h"
#include "sys/self_path.h"
#include "sys/signals.h"
#include "sys/text.h"
#include "term/ui.h"
#include "version.h"

namespace qel {
namespace {

// Older versions kept one session in ~/.qel-host/session.json; it becomes the
// folder's default session the first time it is looked for.
void moveOldSession() {
  if (pathExists(sessionFile())) return;
  (void)makeStateDir("sessions");
  (void)renameFile(joinPath(stateDir(), "session.json"), sessionFile());
}

}  // namespace

Host::Host() = default;
Host::~Host() = default;


int runMain(int argc, char** argv) {
  bool restartedByUpdate = takeUpdateMarker();  // first: no child may inherit it
  (void)startupPath();  // taken now, while the program's file is surely the one running
  ignoreSigpipe();
  returnLargeBlocksWhenFreed();  // before any thread allocates
  ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc), build::kDefaultRelay);
  if (parsed.outcome == ParsedOptions::Outcome::kHelp) {
    writeStderr(usageText(build::kDefaultRelay));
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::kError) {
    writeStderr(parsed.error + "\n" + usageText(build::kDefaultRelay));
    return 2;
  }
  const Options& opt = parsed.options;

  setLanguage(detectLang(opt.lang));
  if (opt.version) {
    writeStdout(std::string("qel-host ") + version() + "\n");
    return 0;
  }
  setupProxy();
  // Before anything in ~/.qel-host is read: a session, key or log there
  // must not be one another user planted.
  if (Status safe = checkStateDirs(); !safe.ok()) {
    writeStdout("[qel-host] " + safe.message() + "\n");
    return 1;
  }

  std::string given = !opt.name.empty() ? opt.name : (opt.positional.empty() ? "" : opt.positional[0]);
  std::string dir = absolutePath(opt.dir, currentDir());
  std::string folder = baseName(dir);
  if (!given.empty()) sessionName = resolveName(folder, given);
  else if (opt.isNew) sessionName = nextFreeName(folder);
  else sessionName = folder + "-default";
  sessionGroup = opt.group;

  if (given.empty() && !opt.isNew) moveOldSession();
  if (opt.list) {
    listSessions(folder, dir, opt.all);
    return 0;
  }
  if (!given.empty() && opt.isNew) (void)removeFile(sessionFile());
  if (opt.noUpdate || opt.app) setEnv("QEL_NO_UPDATE", "1");

  std::string relay = opt.relay;
  while (endsWith(relay, "/")) relay.pop_back();
  if (opt.check) return runCheck(relay, loadKey(opt.key));
  if (!opt.app && !restartedByUpdate) selfUpdate(relay, std::vector<std::string>(argv, argv + argc));

  // The host lives until the process ends; threads hold on to it.
  Host& host = *new Host;
  host.relay = relay;
  host.key = loadKey(opt.key);
  // The agent's commands inherit this process's environment, and the account
  // key opens the owner's whole web console: it goes no further than this
  // host (a session the daemon starts is handed the key anew).
  unsetEnv("QEL_KEY");
  host.dir = dir;
  host.newKey = !opt.key.empty();
  host.ui = std::make_unique<Ui>(
      InputSink{[&host](std::string m) { return host.input.offer(std::move(m)); },
                [&host](std::string m) { host.input.put(std::move(m)); }},
      [&host] { host.detach(); }, [&host] { host.endSession(); });

  if (opt.debug || !getEnv("QEL_DEBUG").empty()) {
    std::string log = startDebug(stateDir(), sessionName, version());
    if (!log.empty()) writeStdout("debug log: " + log + "\n");
  }
  host.ctl.setMode(isMode(opt.mode) ? opt.mode : "full");
  host.ui->setOnSubmit([&host](const std::string& text) { return host.onSubmit(text); });
  host.ui->setQuestion([&host] { return host.openQuestionLine(); });
  host.ui->setHeadless(opt.headless);

  if (opt.daemon) runDaemon(host);
  if (opt.app) runApp(host);

  host.connect(opt.isNew);
  // From here on the detaching and job-control signals reach only the watcher
  // below; it starts before the ui's threads, which inherit the mask.
  blockSignals();
  blockJobSignals();
  try {
    std::thread([&host] {  // Lives until a detaching signal; detach ends the process.
      for (;;) {
        switch (waitSessionSignal()) {
          case SessionSignal::kDetach:
            host.detach();
          case SessionSignal::kStop:
            host.ui->suspend();  // The shell gets its terminal back before it sees us stopped.
            stopSelf();
            break;  // SIGCONT comes next.
          case SessionSignal::kContinue:
            host.ui->resume();
            break;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Nobody would take them: let them end or stop the process as usual.
    unblockSignals();
    unblockJobSignals();
  }
  host.ui->start();
  try {
    std::thread([&host] { host.publishSettings(); }).detach();
  } catch (const std::system_error&) {
    // The mode reaches the web console with its next change.
  }
  host.loop();
}

}  // namespace qel
