#include "perms/gate.h"

#include <algorithm>

#include "host/host.h"
#include "ops/paths.h"
#include "ops/read.h"
#include "sys/text.h"
#include "term/summary.h"

namespace qel {

GateRule gateRule(const std::string& mode, const std::string& op) {
  bool changesFiles = op == "write" || op == "edit";
  if ((op != "bash" && !changesFiles) || mode == "full") return GateRule::kRun;
  if (!changesFiles) return GateRule::kAsk;
  if (mode == "plan") return GateRule::kRefuse;
  return mode == "edits" ? GateRule::kAskOutside : GateRule::kAsk;
}

std::string deniedText(const std::string& op, const std::string& reason) {
  std::string text = "[DENIED] the user did not allow this " + op + ".";
  std::string r = reason;
  for (;;) {  // one "." at the end, however the reason ended
    if (endsWith(r, ".")) r.pop_back();
    else if (endsWith(r, "\u3002")) r.resize(r.size() - 3);
    else break;
  }
  if (!r.empty()) text += " Their reason: " + r + ".";
  return text + " Do not retry it as is; adjust or ask them.";
}

std::string approvalTitle(const std::string& op, const std::vector<std::string>& args, const std::string& stdinText) {
  std::string what = op == "write"  ? "Write(" + join(args, " ") + ")"
                     : op == "edit" ? "Update(" + join(args, " ") + ")"
                                    : "Bash(" + firstLine(stdinText) + ")";
  return "Allow " + what + "?";
}

std::chrono::seconds approvalLimit(int64_t requestTimeout) {
  return std::chrono::seconds(std::clamp<int64_t>(requestTimeout, 45, 315) - 15);
}

std::vector<std::string> pathArgs(const std::string& op, const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (const std::string& arg : args) {
    if (op == "edit" && arg == "-all") continue;
    paths.push_back(arg);
    if (std::optional<PathRange> range = splitRange(arg)) paths.push_back(range->path);
  }
  return paths;
}

bool inside(const std::string& dir, const std::string& path) {
  std::string root = resolvedPath(dir);
  std::string target = resolvedPath(path);
  return root == "/" || target == root || startsWith(target, root + "/");
}

std::string Host::permit(const Request& request) {
  switch (gateRule(ctl.mode(), request.op)) {
    case GateRule::kRun:
      return "";
    case GateRule::kRefuse:
      return kPlanRefusal;
    case GateRule::kAskOutside: {
      std::vector<std::string> paths = pathArgs(request.op, request.args);
      if (std::all_of(paths.begin(), paths.end(), [this](const std::string& p) { return inside(dir, abs(dir, p)); }))
        return "";
      break;
    }
    case GateRule::kAsk:
      break;
  }
  std::shared_ptr<Ask> ask =
      openAsk("approval", approvalTitle(request.op, request.args, request.stdinText), request.stdinText, {});
  std::optional<Decision> decision = await(*ask, approvalLimit(request.timeout));
  if (!decision) {
    if (resolve(ask->id, {"deny", "no answer in time", "timeout"})) return kApprovalTimedOut;
    // Settled meanwhile by the user: their decision stands.
    decision = ask->await(std::chrono::steady_clock::now());
    if (!decision) return kApprovalTimedOut;
  }
  if (decision->decision == "allow") return "";
  if (decision->decision == "always") {
    setMode("full", decision->by);
    return "";
  }
  return deniedText(request.op, decision->text);
}

}  // namespace qel
