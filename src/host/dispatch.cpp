// The dispatcher: answers the web console's own requests, carries out the
// agent's operations, shows each in the terminal, and posts exactly one reply
// per request with the user's steers and the finished background jobs' notes.
#include <functional>
#include <map>
#include <system_error>

#include "host/host.h"
#include "host/session_names.h"
#include "machine/daemon.h"
#include "ops/context.h"
#include "ops/edit.h"
#include "ops/images.h"
#include "ops/nul_bytes.h"
#include "ops/read.h"
#include "ops/shell.h"
#include "ops/uploads.h"
#include "ops/write.h"
#include "support/debug_trace.h"
#include "support/language.h"
#include "sys/files.h"
#include "sys/machine.h"
#include "sys/text.h"
#include "sys/worker_threads.h"
#include "term/edit_preview.h"
#include "term/summary.h"
#include "term/ui.h"
#include "term/visible.h"

namespace qel {
namespace {

// An operation of the agent: what it does, what the status line says while it
// runs (empty: nothing) and the activity block shown afterwards (may be empty).
// The block's body lines are shown as given: the agent's text in them (paths,
// contents, output) goes through visible() before the host colours any of it.
struct Operation {
  std::function<OpResult(Host&, const Request&)> run;
  std::function<std::string(const Request&, const std::string& detail)> tool;
  std::function<void(Host&, const Request&, const std::string& detail, const OpResult&)> show;
};

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = {
      {"ping", {[](Host&, const Request&) { return OpResult{"pong", 0}; }, nullptr, nullptr}},
      {"say",
       {[](Host& h, const Request& r) {
          h.ui->print(answer(r.stdinText));
          return OpResult{};
        },
        nullptr, nullptr}},
      {"read",
       {[](Host& h, const Request& r) { return read(r.args, h.dir, h.reads); },
        [](const Request&, const std::string& detail) { return "Reading " + detail; },
        [](Host& h, const Request&, const std::string& detail, const OpResult& res) {
          h.ui->activity("Read", detail, {readSummary(res.output)}, res.exitCode != 0);
        }}},
      {"write",
       {[](Host& h, const Request& r) { return write(r.args, r.stdinText, h.dir); },
        [](const Request&, const std::string& detail) { return "Writing " + detail; },
        [](Host& h, const Request& r, const std::string& detail, const OpResult& res) {
          std::vector<std::string> lines{visible(firstLine(res.output))};
          for (std::string& line : preview(r.stdinText, "", 4)) lines.push_back(std::move(line));
          h.ui->activity("Write", detail, lines, res.exitCode != 0);
        }}},
      {"edit",
       {[](Host& h, const Request& r) { return edit(r.args, r.stdinText, h.dir); },
        [](const Request&, const std::string& detail) { return "Editing " + detail; },
        [](Host& h, const Request& r, const std::string& detail, const OpResult& res) {
          std::vector<std::string> lines = split(visible(res.output), "\n");
          if (res.exitCode == 0)
            for (std::string& line : editPreview(r.stdinText, 10)) lines.push_back(std::move(line));
          h.ui->activity("Update", detail, lines, res.exitCode != 0);
        }}},
      {"bash",
       {[](Host& h, const Request& r) {
          return bash(h.jobs, h.dir, joinPath(stateDir(), "logs"), r.args, r.stdinText);
        },
        [](const Request& r, const std::string&) { return "Running " + firstLine(r.stdinText); },
        [](Host& h, const Request& r, const std::string& detail, const OpResult& res) {
          h.ui->activity(detail.find("-bg") != std::string::npos ? "Bash (background)" : "Bash", firstLine(r.stdinText),
                         bashSummary(res.output, res.exitCode), res.exitCode != 0);
        }}},
      {"plan", {[](Host& h, const Request& r) { return OpResult{h.plan(r), 0}; }, nullptr, nullptr}},
      {"confirm", {[](Host& h, const Request& r) { return OpResult{h.confirm(r), 0}; }, nullptr, nullptr}},
      {"bg-wait",
       {[](Host& h, const Request& r) { return h.bgWait(r.args); },
        [](const Request&, const std::string& detail) { return "Waiting for background job " + detail; },
        [](Host& h, const Request&, const std::string& detail, const OpResult& res) {
          h.ui->activity("Wait", detail, bashSummary(res.output, res.exitCode), res.exitCode != 0);
        }}},
      {"context",
       {[](Host& h, const Request&) { return OpResult{collectContext(homeDir(), h.dir, stateDir()), 0}; }, nullptr,
        [](Host& h, const Request&, const std::string&, const OpResult& res) {
          h.ui->activity("Context", "",
                         {fill("shared your agent instructions and skill list (%d bytes)",
                               {std::to_string(res.output.size())})},
                         false);
        }}},
      {"pull-img",
       {[](Host& h, const Request& r) { return pullImg(r.args, h.dir); }, nullptr,
        [](Host& h, const Request&, const std::string& detail, const OpResult& res) {
          std::string lines = visible(trimSpace(res.output));
          h.ui->activity("Image", detail, lines.empty() ? std::vector<std::string>{} : split(lines, "\n"),
                         res.exitCode != 0);
        }}},
  };
  return table;
}

}  // namespace

void inBackground(std::function<void()> work) {
  try {
    runOnOwnThread(std::move(work));
  } catch (const std::system_error& e) {
    dbg("no thread for background work: %v", e.what());
  }
}

std::vector<std::string> Host::drainInput() { return input.drain(); }

void Host::handle(Request request) {
  Response reply;
  reply.id = request.id;
  dbg("request %s op=%s args=%v", request.id, request.op, listText(request.args));

  // The web console's own requests, answered at once in every mode.
  if (request.op == "input") {
    if (!request.args.empty() && request.args[0] == "stop") {
      ui->print("\033[33m\u23FA \033[0m" + L("Stop requested from the web console"));
      inBackground([this] { post({{"kind", "system"}, {"text", "已请求 agent 停下并等待"}}); });
      input.offer(
          "[the user pressed stop in the web console] Stop what you are doing now, report briefly with qel wait, and "
          "wait for instructions.");
    } else {
      std::vector<std::string> uploadLines = saveUploads(request.files, dir);
      std::vector<std::string> parts{request.stdinText};
      parts.insert(parts.end(), uploadLines.begin(), uploadLines.end());
      std::string message = trimSpace(join(parts, "\n"));
      std::string shown;
      std::vector<std::string> lines = split(message, "\n");
      for (size_t i = 0; i < lines.size(); ++i)
        shown += std::string(i ? "\n" : "") + "\033[48;5;236m" + (i == 0 ? "> " : "  ") + lines[i] + " \033[0m";
      ui->print(shown + "\n\033[2m  \u23BF  " + L("from the web console") + "\033[0m");
      FieldValue files = nullptr;
      std::vector<std::string> names;
      for (const File& f : request.files) names.push_back(f.name);
      if (!names.empty()) files = names;
      inBackground([this, text = request.stdinText, files] {
        post({{"kind", "user"}, {"source", "web"}, {"text", text}, {"files", files}});
      });
      input.offer(message);
    }
    send(std::move(reply));
    return;
  }
  if (request.op == "answer" || request.op == "settings") {
    if (request.op == "answer") webAnswer(request);
    else webSettings(request);
    send(std::move(reply));
    return;
  }
  if (daemon) {  // The machine's agent: no gate, no terminal output, no steers.
    OpResult result = daemonOp(*this, request);
    reply.output = std::move(result.output);
    reply.exitCode = result.exitCode;
    send(std::move(reply));
    return;
  }

  ui->setConnected();
  if (request.op != "wait") ui->setWaiting(false);
  if (!request.say.empty()) ui->print(answer(request.say));
  std::string detail = join(request.args, " ");
  // A refused operation does nothing; its reply still carries the steers and notes.
  auto refuse = [&](std::string output, int exitCode, const std::string& title, const std::string& arg) {
    reply.output = std::move(output);
    reply.exitCode = exitCode;
    ui->activity(title, arg, {visible(reply.output)}, true);
    reply.steer = drainInput();
    reply.bgDone = jobs.takeBGDone();
    send(std::move(reply));
  };
  // Before anything else, the gate included: what it approves must be what runs.
  if (std::optional<OpResult> refused = refuseNulBytes(request.op, request.args, request.stdinText)) {
    refuse(std::move(refused->output), refused->exitCode, "Refused", request.op);
    return;
  }
  if (std::string refusal = permit(request); !refusal.empty()) {
    refuse(std::move(refusal), 126, "Denied", request.op + " " + detail);
    return;
  }

  if (request.op == "wait") {
    wait(request.stdinText, request.timeout, reply);
    reply.bgDone = jobs.takeBGDone();
    send(std::move(reply));
    return;
  }
  if (request.op == "bye") {
    if (!request.stdinText.empty()) ui->print(answer(request.stdinText));
    reply.output = "[SESSION CLOSED]";
    reply.closed = true;
    ending = true;  // Before the reply: the relay may end the session on it and answer the poll 410.
    send(std::move(reply));
    endSession();
  }

  auto op = operations().find(request.op);
  if (op == operations().end()) {
    reply.output = "unknown op " + request.op;
    reply.exitCode = 2;
  } else {
    const Operation& operation = op->second;
    if (operation.tool) ui->setTool(operation.tool(request, detail));
    OpResult result = operation.run(*this, request);
    if (operation.show) operation.show(*this, request, detail, result);
    reply.output = std::move(result.output);
    reply.exitCode = result.exitCode;
    reply.files = std::move(result.files);
  }
  ui->setTool("");
  reply.steer = drainInput();
  reply.bgDone = jobs.takeBGDone();
  send(std::move(reply));
}

}  // namespace qel
