/*
 * Builds the plan and confirm questions the agent asks the user, opens each as an ask on the host,
 * and waits up to questionLimit for a decision; a wait that runs out returns a text telling the
 * agent to repeat the same call to keep waiting.
 */
#include "perms/questions.h"

#include <algorithm>

#include "host/host.h"
#include "sys/text.h"

namespace qel {

ConfirmQuestion confirmQuestion(const std::vector<std::string>& args, const std::string& stdinText) {
  ConfirmQuestion q;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    // A -options with no value after it falls through to the words of the question.
    if (args[i] == "-options" && i + 1 < args.size()) {
      for (const std::string& piece : split(args[++i], "|"))
        if (std::string option = trimSpace(piece); !option.empty()) q.options.push_back(option);
    } else {
      words.push_back(args[i]);
    }
  }
  // Trimming drops the newline when there are no words or no stdin text.
  q.text = trimSpace(join(words, " ") + "\n" + stdinText);
  return q;
}

std::chrono::seconds questionLimit(int64_t requestTimeout) {
  // Taking the max before subtracting keeps the limit at 30 s or more: 315 gives 300, and 10 gives
  // 30.
  return std::chrono::seconds(std::max<int64_t>(requestTimeout, 45) - 15);  // no overflow at the bottom
}

std::string Host::plan(const Request& request) {
  std::shared_ptr<Ask> ask = openAsk("plan", "Plan for approval", request.stdinText, {});
  std::optional<Decision> decision = await(*ask, questionLimit(request.timeout));
  if (!decision) return "[NO DECISION YET] the user has not decided; run the same qel plan again to keep waiting.";
  if (decision->decision != "approve")
    return "[PLAN REJECTED] feedback: " + decision->text +
           "\nRevise the plan and present it again with qel plan, or ask with qel wait.";
  // Approving a plan while in plan mode moves to edits, credited to whoever decided; in any other
  // mode the mode stays as it is.
  if (ctl.mode() == "plan") setMode("edits", decision->by);
  return decision->text.empty() ? "[PLAN APPROVED] go ahead." : "[PLAN APPROVED] with a note: " + decision->text;
}

std::string Host::confirm(const Request& request) {
  ConfirmQuestion q = confirmQuestion(request.args, request.stdinText);
  std::shared_ptr<Ask> ask = openAsk("confirm", "Question", q.text, q.options);
  std::optional<Decision> decision = await(*ask, questionLimit(request.timeout));
  if (!decision) return "[NO DECISION YET] the user has not answered; run the same qel confirm again to keep waiting.";
  return "[ANSWER] " + decision->decision + (decision->text.empty() ? "" : "\n" + decision->text);
}

}  // namespace qel
