// Where a line the user submits in the terminal goes: slash commands, the
// answer to the oldest open question, else a message for the agent. The ui
// calls onSubmit under its lock in the terminal, so everything that prints or
// talks to the relay runs on a thread of its own.
#include "host/host.h"
#include "perms/answers.h"
#include "perms/modes.h"
#include "support/language.h"
#include "sys/text.h"
#include "term/ui.h"

namespace qel {

bool Host::onSubmit(const std::string& text) {
  if (text.substr(0, text.find(' ')) == "/mode") {
    inBackground([this, name = trimSpace(text.substr(5))] {
      if (isMode(name)) setMode(name, "terminal");
      else
        ui->print("\033[2m\u23FA Permissions: " + modeLabel(ctl.mode()) + " \u00B7 usage: /mode plan|ask|edits|full" +
                  "\033[0m");
    });
    return true;
  }
  if (startsWith(text, "/feedback")) {
    inBackground([this, feedback = trimSpace(text.substr(9))] { sendFeedback(feedback); });
    return true;
  }
  // The question leaves the list here, under the lock, so that the next line
  // (already read from a pipe) goes to the next question or to the agent.
  for (;;) {
    std::shared_ptr<Ask> ask = ctl.oldest();
    if (!ask) break;
    Decision decision = parseTerminalAnswer(*ask, text);
    if (!ctl.settle(ask->id, decision)) continue;  // answered elsewhere meanwhile
    inBackground([this, id = ask->id, decision] { announceAnswer(id, decision); });
    return true;
  }
  inBackground([this, text] { event("terminal", text); });
  return false;
}

void Host::sendFeedback(const std::string& feedback) {
  if (feedback.empty()) {
    ui->print("\033[2m\u23FA " + L("usage: /feedback <your request or problem>") + "\033[0m");
    return;
  }
  Result<HttpResponse> answer =
      http.send(sessionCall("POST", "/v1/host/feedback", encodeFields({{"content", feedback}})), 4096);
  if (!answer.ok() || answer->status > 299)
    ui->print("\033[33m\u23FA \033[0m" + L("Feedback could not be sent, please try again later."));
  else
    ui->print("\033[32m\u23FA \033[0m" +
              L("Thanks, feedback sent. You can follow its status under Feedback in the web console."));
}

}  // namespace qel
