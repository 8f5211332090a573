/*
 * Builds the hint line shown under a question and reads a typed terminal answer back into a
 * Decision. Two case-insensitive, anchored patterns classify the trimmed text: the yes pattern
 * must match the whole answer, while the no pattern only has to match a leading no word with an
 * optional separator, whose remainder becomes a reason. parseTerminalAnswer branches on the ask's
 * kind: plan and approval give fixed decision words, and any other kind gives an offered option or
 * the typed text itself.
 */
#include "perms/answers.h"

#include "sys/regex.h"
#include "sys/text.h"

namespace qel {
namespace {

const Regex& yesPattern() {
  // Anchored at both ends, so "yes please" is not a yes and falls through to the other rules.
  static const Regex re("(?i)^(y|yes|ok|是|好|允许|同意|批准|可以)$", true);
  return re;
}

// Unicode word boundaries: "nope" keeps its "no", "不：太危险" loses its "不：".
const Regex& noPattern() {
  static const Regex re(R"((?i)^(n|no|否|不|拒绝|不行)\b\s*[:：,，]?\s*)", true);
  return re;
}

// The text after a leading no word and its separator, trimmed; nullopt without one.
std::optional<std::string> afterNo(const std::string& t) {
  std::optional<std::vector<std::string>> m = noPattern().match(t);
  if (!m) return std::nullopt;
  // The first match element is the whole matched prefix, separator and spaces included: "no:
  // later" matches "no: " (4 bytes), leaving "later".
  return trimSpace(std::string_view(t).substr((*m)[0].size()));
}

}  // namespace

std::string optionLine(const std::string& kind, const std::vector<std::string>& options) {
  if (kind == "plan") return "[y] approve \u00B7 anything else: reject with that as feedback";
  if (kind == "approval") return "[y] allow \u00B7 [n] deny (add a reason after it) \u00B7 [a] allow and switch to full access";
  if (options.empty()) return "[y] yes \u00B7 [n] no (or type an answer)";
  std::vector<std::string> offered;
  for (size_t i = 0; i < options.size(); ++i) offered.push_back(concat({"[", std::to_string(i + 1), "] ", options[i]}));
  return join(offered, " \u00B7 ") + " (or type an answer)";
}

Decision parseTerminalAnswer(const Ask& ask, const std::string& text) {
  std::string t = trimSpace(text);
  bool yes = yesPattern().matches(t);
  if (ask.kind == "plan") {
    if (yes) return {"approve", "", "terminal"};
    // Any non-yes rejects; "use a queue instead" has no leading no word, so it is kept whole as
    // the feedback.
    return {"reject", afterNo(t).value_or(t), "terminal"};
  }
  if (ask.kind == "approval") {
    if (yes) return {"allow", "", "terminal"};
    // Checked only after yes, and case-folded, so "A" and "always" both give "always".
    if (equalFold(t, "a") || equalFold(t, "always")) return {"always", "", "terminal"};
    return {"deny", afterNo(t).value_or(t), "terminal"};
  }
  std::string answer = t;
  // The number is compared as an exact string against 1-based positions, so "2" picks the second
  // option; a later matching option overwrites an earlier one.
  for (size_t i = 0; i < ask.options.size(); ++i)
    if (t == std::to_string(i + 1) || equalFold(t, ask.options[i])) answer = ask.options[i];
  // Only a confirm without options maps yes words to "yes" and a bare no word to "no"; "no,
  // tomorrow" leaves "tomorrow" after the no word, so the full text stays the answer.
  if (ask.options.empty()) {
    if (yes) answer = "yes";
    else if (afterNo(t) == "") answer = "no";
  }
  return {answer, "", "terminal"};
}

}  // namespace qel
