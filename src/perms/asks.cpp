// Putting a question to the user in the terminal and the web console at once,
// settling it by the first answer, and waiting for that answer.
#include <algorithm>

#include "host/host.h"
#include "perms/answers.h"
#include "proto/rand_hex.h"
#include "support/language.h"
#include "sys/text.h"
#include "term/summary.h"
#include "term/ui.h"
#include "term/visible.h"

namespace qel {

std::shared_ptr<Ask> Host::openAsk(const std::string& kind, const std::string& title, const std::string& text,
                                   const std::vector<std::string>& options) {
  bool fresh = false;
  std::shared_ptr<Ask> ask = ctl.open(RandHex(6), kind, title, text, options, fresh);
  if (!fresh) return ask;  // shown already, or answered already

  // The terminal shows the agent's text visibly (answer and preview see to the
  // body); the web console gets the exact text.
  std::string body;
  if (kind == "plan" || kind == "confirm") body = concat({"\n", answer(text)});
  else if (!trimSpace(text).empty()) body = concat({"\n", join(preview(text, "    ", 8), "\n")});
  ui->print("\033[33m\u23FA \033[1m" + visible(title) + "\033[0m" + body + "\n\033[2m  \u23BF  " +
            visible(optionLine(kind, options)) + L(" \u2014 or answer in the web console") + "\033[0m");
  FieldValue offered = nullptr;
  if (!options.empty()) offered = options;
  post({{"kind", "ask"}, {"ask_id", ask->id}, {"ask_kind", kind}, {"title", title}, {"text", text},
        {"options", offered}});
  return ask;
}

bool Host::resolve(const std::string& id, const Decision& decision) {
  if (!ctl.settle(id, decision)) return false;
  announceAnswer(id, decision);
  return true;
}

void Host::announceAnswer(const std::string& id, const Decision& decision) {
  std::string said = decision.decision + (decision.text.empty() ? "" : ": " + decision.text);
  ui->print("\033[2m  \u23BF  " + visible(said) + " (" + decision.by + ")\033[0m");
  post({{"kind", "answer"},
        {"ask_id", id},
        {"decision", decision.decision},
        {"text", decision.text},
        {"by", decision.by}});
}

std::optional<Decision> Host::await(Ask& ask, std::chrono::seconds limit) {
  // A year stands for "no limit": a larger one would overflow the clock.
  limit = std::min<std::chrono::seconds>(limit, std::chrono::hours(24 * 365));
  ui->setTool("Waiting for your answer");
  std::optional<Decision> decision = ask.await(std::chrono::steady_clock::now() + limit);
  ui->setTool("");
  return decision;
}

std::string Host::openQuestionLine() const {
  std::shared_ptr<Ask> ask = ctl.oldest();
  if (!ask) return "";
  std::string line = ask->kind == "approval" ? ask->title : ask->title + ": " + firstLine(ask->text);
  for (char& c : line)  // one row, whatever the agent's paths hold
    if (c == '\n' || c == '\t') c = ' ';
  return line;
}

void Host::webAnswer(const Request& request) {
  if (request.args.size() >= 2) resolve(request.args[0], {request.args[1], request.stdinText, "web"});
}

}  // namespace qel
