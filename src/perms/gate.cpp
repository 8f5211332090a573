/*
 * Decides for each request whether it runs, is refused, or waits for the user's approval, and an
 * empty result means it runs. permit takes the mode, resolves the request's opened paths against
 * the working folder, marks the request private when a path lies in the state folder, and applies
 * gateRule. For kAskOutside it runs without asking when every path stays inside the folder.
 * Otherwise it opens an approval question, waits within approvalLimit, settles a timeout itself,
 * and turns the decision into a run, a mode switch to "full" or a refusal text.
 */
#include "perms/gate.h"

#include <algorithm>

#include "host/host.h"
#include "host/session_names.h"
#include "ops/images.h"
#include "ops/paths.h"
#include "ops/read.h"
#include "sys/text.h"
#include "term/summary.h"

namespace qel {

// Examples: "edits" with a non-private write gives kAskOutside; any non-full mode asks for bash;
// "plan" runs a non-private read; a mode other than full, plan or edits asks for every write and
// edit.
GateRule gateRule(const std::string& mode, const std::string& op, bool isPrivate) {
  bool changesFiles = op == "write" || op == "edit";
  if (mode == "full") return GateRule::kRun;
  if (changesFiles) {
    if (mode == "plan") return GateRule::kRefuse;
    return mode == "edits" && !isPrivate ? GateRule::kAskOutside : GateRule::kAsk;
  }
  if (op == "bash" || isPrivate) return GateRule::kAsk;
  return GateRule::kRun;
}

std::string deniedText(const std::string& op, const std::string& reason) {
  std::string text = "[DENIED] the user did not allow this " + op + ".";
  std::string r = reason;
  // The ASCII "." and the 3-byte UTF-8 ideographic full stop are stripped over and over, so "too
  // risky.." ends as "too risky" and gets exactly one "." back.
  for (;;) {  // one "." at the end, however the reason ended
    if (endsWith(r, ".")) r.pop_back();
    else if (endsWith(r, "\u3002")) r.resize(r.size() - 3);
    else break;
  }
  if (!r.empty()) text += " Their reason: " + r + ".";
  return text + " Do not retry it as is; adjust or ask them.";
}

std::string approvalTitle(const std::string& op, const std::vector<std::string>& args, const std::string& stdinText) {
  std::string what = op == "write"      ? "Write(" + join(args, " ") + ")"
                     : op == "edit"     ? "Update(" + join(args, " ") + ")"
                     : op == "read"     ? "Read(" + join(args, " ") + ")"
                     : op == "pull-img" ? "Image(" + join(args, " ") + ")"
                                        : "Bash(" + firstLine(stdinText) + ")";
  return "Allow " + what + "?";
}

std::chrono::seconds approvalLimit(int64_t requestTimeout) {
  // Clamped to 45 through 315 and then 15 s taken off, so 120 gives 105, 10 gives 30 and 1000
  // gives 300.
  return std::chrono::seconds(std::clamp<int64_t>(requestTimeout, 45, 315) - 15);
}

std::vector<std::string> pathArgs(const std::string& op, const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    // Only edit skips "-all"; for write it is treated as a path.
    if (op == "edit" && arg == "-all") continue;
    paths.push_back(arg);
    // An argument that splitRange accepts is checked both as written and as its bare path, so
    // either form can make it private or outside.
    if (std::optional<PathRange> range = splitRange(arg)) paths.push_back(range->path);
  }
  return paths;
}

std::vector<std::string> openedPaths(const std::string& op, const std::vector<std::string>& args) {
  if (op == "write" || op == "edit") return pathArgs(op, args);
  std::vector<std::string> paths;
  if (op == "read") {
    // Read arguments that fail to parse add no paths.
    if (Result<ReadArgs> parsed = parseReadArgs(args); parsed.ok())
      for (const ReadTarget& target : parsed->targets) paths.push_back(target.path);
  } else if (op == "pull-img") {
    paths = parsePullImgArgs(args).paths;
  }
  return paths;
}

bool inside(const std::string& dir, const std::string& path) {
  std::optional<WalkedPath> target = walkPath(path);
  // A path whose walk fails, or whose walk reports more than one link, counts as outside.
  return target && target->links <= 1 && within(dir, *target);
}

std::string Host::permit(const Request& request) {
  const std::string mode = ctl.mode();
  std::vector<std::string> paths = openedPaths(request.op, request.args);
  // Relative paths are made absolute against the working folder before the state-folder and inside
  // checks.
  for (std::string& p : paths) p = abs(dir, p);
  bool isPrivate = mode != "full" && std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
                     return inFolder(stateDir(), p);
                   });
  switch (gateRule(mode, request.op, isPrivate)) {
    case GateRule::kRun:
      return "";
    case GateRule::kRefuse:
      return kPlanRefusal;
    case GateRule::kAskOutside:
      // all_of over no paths is true, so a write or edit with no path arguments runs without
      // asking.
      if (std::all_of(paths.begin(), paths.end(), [this](const std::string& p) { return inside(dir, p); })) return "";
      break;
    case GateRule::kAsk:
      break;
  }
  std::shared_ptr<Ask> ask =
      openAsk("approval", approvalTitle(request.op, request.args, request.stdinText), request.stdinText, {});
  std::optional<Decision> decision = await(*ask, approvalLimit(request.timeout));
  if (!decision) {
    // A successful resolve means the timeout closed the question itself. A failed one means the
    // user settled first, and because settle delivers before returning, a wait with a deadline of
    // now takes their decision.
    if (resolve(ask->id, {"deny", "no answer in time", "timeout"})) return kApprovalTimedOut;
    // Settled meanwhile by the user: their decision stands.
    decision = ask->await(std::chrono::steady_clock::now());
    if (!decision) return kApprovalTimedOut;
  }
  if (decision->decision == "allow") return "";
  if (decision->decision == "always") {
    // "always" switches the whole session to full access, recording who chose it, and lets this
    // request run.
    setMode("full", decision->by);
    return "";
  }
  // Any other decision word, deny included, gives the refusal with the user's reason.
  return deniedText(request.op, decision->text);
}

}  // namespace qel
