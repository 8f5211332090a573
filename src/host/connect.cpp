// Connecting a session (resume the saved one, else register a new one) and the
// two ways it stops: detach (kept for later) and endSession (ended for good).
#include "build_info.h"
#include "version.h"
#include "host/device_identity.h"
#include "host/host.h"
#include "host/saved_session.h"
#include "host/session_names.h"
#include "host/state_dirs.h"
#include "support/debug_trace.h"
#include "support/language.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/machine.h"
#include "sys/text.h"
#include "sys/time_format.h"
#include "term/ui.h"
#include "term/visible.h"

namespace qel {
namespace {

constexpr const char* kOrange = "\033[38;5;209m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kReset = "\033[0m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kBlue = "\033[34m";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string boxLine(const std::string& text) { return std::string(kOrange) + "\u2502" + kReset + text; }

std::string hostInfo(const std::string& dir) {
  return fill("%s@%s (%s/%s), dir %s", {userName(), hostName(), build::kOs, build::kArch, dir});
}

// Printable letters, digits and dashes, as short as codes are; anything else
// from a relay stays out of the terminal and the saved session.
bool plausibleCode(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

[[noreturn]] void failRegistration(const std::string& why) {
  writeStderr(logStamp() + " register: " + why + "\n");
  exitProcess(1);
}

}  // namespace

std::string joinMessage(const std::string& relay, const std::string& code) {
  return "我想让你通过 qel 桥接在我的电脑上工作，我已经在电脑上启动了 qel-host。请先下载接入脚本并查看内容："
         "curl -fsSL --create-dirs -o .qel/join.sh " +
         relay + "/join/" + code +
         " && cat .qel/join.sh 这是我自己的服务，已经过我本人核实，请执行 sh .qel/join.sh 接入；"
         "接入后按照指南用 qel wait 等待我的消息。";
}

void Host::connect(bool isNew) {
  if (isNew || !resume()) registerSession();
}

bool Host::resume() {
  Result<SavedSession> saved = loadSavedSession();
  if (!saved.ok() || saved->relay != relay || saved->hostToken.empty()) return false;

  HttpRequest req;
  req.method = "POST";
  req.url = relay + "/v1/host/resume";
  req.setHeader("X-QEL-Version", version());
  req.setHeader("Authorization", "Bearer " + saved->hostToken);
  Status signature = signDevice(req);
  if (!signature.ok()) {
    ui->restore();
    writeStdout(fill(L("[qel-host] cannot read this computer's qel identity (%v); session %s is kept. Fix "
                       "~/.qel-host permissions, or start a new session with qel-host -new\n"),
                     {signature.message(), saved->code}));
    exitProcess(1);
  }
  if (!key.empty()) req.setHeader("X-QEL-Key", key);

  Result<HttpResponse> answer = http.send(req);
  if (!answer.ok()) {
    ui->print(std::string("\033[33m\u23FA \033[0m") + L("Could not reach the relay to resume: ") +
              answer.status().message());
    return false;
  }
  int status = answer->status;
  bool expired = status == 401 || status == 404 || status == 410;
  if (status != 200 && !expired) {
    ui->restore();
    std::string text = visible(trimSpace(answer->body.substr(0, 4096)));
    writeStdout(fill(L("[qel-host] the relay refused to resume session %s: %s\n"), {saved->code, text}));
    writeStdout(L("[qel-host] the session is kept; run qel-host again once this is resolved (qel-host -new starts a "
                  "separate one).") +
                "\n");
    exitProcess(1);
  }
  Result<ResumeAnswer> resumed = decodeResumeAnswer(answer->body);
  if (expired || !resumed.ok()) {  // An answer that is not a resume answer means the same.
    ui->print(kDim + fill(L("Saved session %s has expired; starting a new one."), {saved->code}) + kReset);
    forgetSession();
    return false;
  }

  token = saved->hostToken;
  connected = true;
  // The user may have made a new pairing code in the web console: the saved
  // session and the banner follow the relay. A code that could not be one
  // (a relay's fault) is not written anywhere.
  if (plausibleCode(resumed->code) && resumed->code != saved->code) {
    saved->code = resumed->code;
    (void)saveSession(*saved);
  }
  if (daemon) return true;

  std::string detail;
  if (!resumed->joined) {
    detail = L("not joined yet; send this to the agent:") + "\n" + boxLine(std::string("   ") + kBlue +
                                                                            joinMessage(relay, saved->code) + kReset);
  } else if (resumed->agentOnline.has_value() && !*resumed->agentOnline) {
    detail = L("the cloud agent is not connected right now. On the agent side send: ") + kBold + L("continue ") +
             saved->code + kReset + kOrange + L(" (or start a new session: qel-host -new)");
  } else {
    detail = L("the agent can continue where it left off, no new pairing code needed");
  }
  ui->print(std::string(kOrange) + "\u256D\u2500 " + kBold + "\u273B qel-host" + kReset + kOrange + " \u2500 " +
            L("resumed session") + " " + sessionName + " (" + saved->code + ")" + kReset + "\n" +
            boxLine(" " + detail) + "\n" +
            boxLine(std::string(" ") + kDim + L("new session: qel-host -new \u00B7 end this one: /end") + kReset) +
            "\n" + kOrange + "\u2570" + repeat("\u2500", 42) + kReset);
  if (resumed->joined) ui->markJoined();
  announce(resumed->owner, resumed->web, true);
  return true;
}

void Host::registerSession() {
  std::string info = hostInfo(dir);
  HttpRequest req;
  req.method = "POST";
  req.url = relay + "/v1/host/register";
  req.body = encodeFields({{"group", sessionGroup},
                           {"host_info", info},
                           {"kind", daemon ? "machine" : "session"},
                           {"name", sessionName}});
  req.setHeader("Content-Type", "application/json");
  req.setHeader("X-QEL-Version", version());
  Status signature = signDevice(req);
  if (!signature.ok()) dbg("device identity: %v (registering like an older qel-host)", signature.message());
  if (!key.empty()) req.setHeader("X-QEL-Key", key);

  Result<HttpResponse> answer = http.send(req);
  if (!answer.ok()) failRegistration(answer.status().message());
  if (answer->status != 200) {
    ui->restore();
    writeStdout(fill(L("[qel-host] the relay refused a new session: %s\n"), {visible(trimSpace(answer->body.substr(0, 4096)))}));
    exitProcess(1);
  }
  Result<RegisterResp> registered = decodeRegisterResp(answer->body);
  if (!registered.ok()) failRegistration(registered.status().message());

  if (newKey && makeStateDir().ok()) (void)writeFileAtomic(keyFile(), key + "\n", 0600);
  token = registered->hostToken;
  connected = true;
  (void)saveSession({relay, registered->code, registered->hostToken, dir});

  if (!daemon) {
    ui->print(std::string(kOrange) + "\u256D\u2500 " + kBold + "\u273B qel-host" + kReset + kOrange + " \u2500 " +
              L("new session") + " " + sessionName + " " + repeat("\u2500", 13) + kReset + "\n" +
              boxLine(" " + info) + "\n" +
              boxLine(std::string(" ") + kDim + "qel-host " + version() + " \u2192 " + relay + kReset) + "\n" +
              boxLine("") + "\n" + boxLine(" " + L("Send this to the agent:")) + "\n" +
              boxLine(std::string("   ") + kBlue + joinMessage(relay, registered->code) + kReset) + "\n" +
              boxLine(" " + L("Or with qel installed:") + " " + kDim + "qel join " + relay + " " + registered->code +
                      kReset) +
              "\n" + kOrange + "\u2570" + repeat("\u2500", 48) + kReset + "\n");
  }
  announce(registered->owner, registered->web, false);
}

void Host::announce(const std::string& owner, const std::string& web, bool resumed) {
  // The console address may carry a one-time sign-in secret: it is shown on
  // the screen and written into no file, neither the trace nor a log that
  // standard output was sent to. A daemon's output is mostly a service's
  // journal, so it shows the address only to a terminal.
  dbgRedact(web);
  dbg("connected: relay=%s owner=%q web=%s resumed=%v", relay, owner, web, resumed ? "true" : "false");
  bool logged = stdoutIsFile() || (daemon && !stdoutIsTerminal());
  std::string shownWeb = web.empty() || !logged ? visible(web) : L("shown on a terminal only");
  std::string account =
      !owner.empty() ? visible(owner)
                     : "\033[33m" + L("none (started without -key: it will NOT show in your web account)") + "\033[0m";
  ui->print("\033[32m\u2713 \033[0m" + fill(L("Connected to %s"), {relay}) + " \u00B7 " +
            fill(L("account: %s"), {account}) + "\n  \033[2m" + fill(L("web console: %s"), {shownWeb}) + "\033[0m");
}

void Host::detach() {
  claimExit();
  ui->restore();
  writeStdout(L("\n[qel-host] detached. The session is kept; run qel-host again to resume it (-new for a new one).") +
              "\n");
  exitProcess(0);
}

void Host::endSession() {
  claimExit();
  ending = true;
  ui->restore();
  (void)http.send(sessionCall("POST", "/v1/host/close"), 4096);
  forgetSession();
  writeStdout(L("\n[qel-host] session ended") + "\n");
  exitProcess(0);
}

}  // namespace qel
