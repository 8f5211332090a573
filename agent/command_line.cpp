/*
 * Turns qel's arguments into an Invocation. Global options come first; then comes either join or
 * one of the kCommands entries, whose build function fills the request's args, stdin text, timeout
 * and the wait limit. Each build function works out the longest the host may take for its
 * operation from the host's own clamps (approval, run time, user wait) plus kQuick.
 * parseCommandLine then adds kMargin, and "-max-wait" replaces the whole sum. Each usage error is
 * a one-line kInvalidArgument starting with "qel" or "qel COMMAND:". usageText lists the same
 * table, so the help and the accepted commands stay in step.
 */
#include "agent/command_line.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "sys/text.h"

namespace qel::agent {
namespace {

using std::chrono::seconds;
using Words = std::vector<std::string>;

// On top of the host's own limits: the trip through the relay both ways and a
// host that is busy for a moment.
constexpr int64_t kMargin = 30;
// An operation that answers at once still gets this long.
constexpr int64_t kQuick = 30;
// Sent as the timeout of write, edit and bash: the host then gives the user up
// to 300 s to approve them (the request's timeout less 15 s).
constexpr int64_t kGatedTimeout = 315;
// Default timeout of plan and confirm: the user has 285 s to decide.
constexpr int64_t kDecisionTimeout = 300;

// from_chars accepts a leading '-' but no '+' or spaces, and the whole text must be consumed. So
// "1.5" and "5s" are rejected, and so is an empty string or a value that overflows int64_t.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Prefixes the message with the command, e.g. "qel bash: -timeout needs a whole number of
// seconds".
Status usage(const std::string& command, const std::string& why) {
  return Status(Code::kInvalidArgument, "qel " + command + ": " + why);
}

// The host's wait for an approval: the request's timeout less 15 s, within 30…300 s.
int64_t approvalSeconds(int64_t timeout) { return std::clamp<int64_t>(timeout - 15, 30, 300); }
// The host's wait for the user in wait, plan and confirm.
int64_t userWaitSeconds(int64_t timeout) { return std::max<int64_t>(timeout - 15, 30); }
// Run limits of bash and bg-wait as the host clamps them.
int64_t runSeconds(int64_t requested) { return std::clamp<int64_t>(requested, 1, 540); }

// Options at the front of the words: "-timeout N" always, "-bg" when allowed;
// "--" or the first other word ends them.
struct Leading {
  bool background = false;
  std::optional<int64_t> timeout;
  Words options;  // as given, for the host
  // The words after the options (and after "--"), left for the command's own text or arguments.
  Words rest;
};

// Scanning stops at the first word that is not an option, so options placed after the text are
// part of the text: in "bash ls -timeout 5" all three words are the script. When -bg is not
// allowed it also ends the options, so "wait -bg" sends "-bg" as the message. A repeated -timeout
// keeps the last value, but both stay in options.
Result<Leading> leadingOptions(const std::string& command, const Words& words, bool allowBg) {
  Leading out;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // "--" itself is skipped, so a script starting with a dash, as in "bash -- -x", is text and
      // not an option.
      ++i;
      break;
    }
    if (allowBg && w == "-bg") {
      out.background = true;
      out.options.push_back(w);
    } else if (w == "-timeout") {
      // A missing value or one that is not a number stops parsing with a usage error.
      std::optional<int64_t> n = i + 1 < words.size() ? parseInt(words[i + 1]) : std::nullopt;
      if (!n) return usage(command, "-timeout needs a whole number of seconds");
      out.timeout = n;
      out.options.push_back(w);
      // Forwards the value as typed and moves past it.
      out.options.push_back(words[++i]);
    } else {
      break;
    }
  }
  // The index is converted to the iterator's signed difference type.
  out.rest.assign(words.begin() + static_cast<long>(i), words.end());
  return out;
}

// The words as one text; standard input when there are none.
void textOrStdin(Invocation& inv, const Words& words) {
  // Joining with single spaces keeps the spacing inside each word but not the spacing between
  // words.
  if (words.empty()) inv.readsStdin = true;
  else inv.request.stdinText = join(words, " ");
}

Status noArguments(Invocation& inv, const Words& words) {
  // Quick operations get only kQuick here, so the total is 60 s once the margin is added.
  if (!words.empty()) return usage(inv.command, "takes no arguments");
  inv.limit = seconds(kQuick);
  return Status::Ok();
}

Status passThrough(Invocation& inv, const Words& words) {
  // The words go to the host unparsed, and only their absence is checked, so "read -force" alone
  // passes here.
  if (words.empty()) return usage(inv.command, "name at least one file");
  inv.request.args = words;
  inv.limit = seconds(kQuick);
  return Status::Ok();
}

// The content always comes from standard input. The timeout is fixed at 315 s, so the limit is
// approvalSeconds(315) = 300, plus 30, giving 330, and 360 after the margin.
Status changeFile(Invocation& inv, const Words& words) {
  if (words.empty()) return usage(inv.command, "name the file");
  inv.request.args = words;
  inv.request.timeout = kGatedTimeout;
  inv.readsStdin = true;
  inv.limit = seconds(approvalSeconds(kGatedTimeout) + kQuick);
  return Status::Ok();
}

// The options go to the host as arguments and the script goes as stdin text. The request timeout
// stays 315 s whatever -timeout says, because -timeout is the run limit, which the host reads from
// the arguments.
Status bash(Invocation& inv, const Words& words) {
  Result<Leading> lead = leadingOptions(inv.command, words, true);
  if (!lead.ok()) return lead.status();
  inv.request.args = lead->options;
  inv.request.timeout = kGatedTimeout;
  textOrStdin(inv, lead->rest);
  // A background job adds no run time. Otherwise the run time defaults to 300 s and is clamped to
  // 1…540: "-timeout 9999" gives 300 + 540 + 30 + 30 = 900, and the default gives 660.
  int64_t run = lead->background ? 0 : runSeconds(lead->timeout.value_or(300));
  inv.limit = seconds(approvalSeconds(kGatedTimeout) + run + kQuick);
  return Status::Ok();
}

// Unlike the other commands, -timeout may appear anywhere among the words, and every other word
// must be a whole number. With no -timeout the wait is 120 s, so the limit is 120 + 30 + 30 = 180;
// "-timeout 10" gives 70.
Status bgWait(Invocation& inv, const Words& words) {
  int64_t wait = 120;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "-timeout") {
      std::optional<int64_t> n = i + 1 < words.size() ? parseInt(words[i + 1]) : std::nullopt;
      if (!n) return usage(inv.command, "-timeout needs a whole number of seconds");
      wait = *n;
      ++i;
    } else if (!parseInt(words[i])) {
      return usage(inv.command, "not a process id: " + words[i]);
    }
  }
  // The words are forwarded as typed; the host does its own parsing of PIDs and -timeout.
  inv.request.args = words;
  inv.limit = seconds(runSeconds(wait) + kQuick);
  return Status::Ok();
}

// The message always goes in stdinText, even when it is empty, so wait never reads standard input.
Status wait(Invocation& inv, const Words& words) {
  Result<Leading> lead = leadingOptions(inv.command, words, false);
  if (!lead.ok()) return lead.status();
  inv.request.timeout = lead->timeout.value_or(0);
  inv.request.stdinText = join(lead->rest, " ");
  // A timeout of 0 leaves the host's own wait of 240 s.
  int64_t hostWait = inv.request.timeout <= 0 ? 240 : userWaitSeconds(inv.request.timeout);
  inv.limit = seconds(hostWait + kQuick);
  return Status::Ok();
}

Status plan(Invocation& inv, const Words& words) {
  Result<Leading> lead = leadingOptions(inv.command, words, false);
  if (!lead.ok()) return lead.status();
  // With the default of 300 s the limit is 285 + 30 + 30 = 345.
  inv.request.timeout = lead->timeout.value_or(kDecisionTimeout);
  textOrStdin(inv, lead->rest);
  inv.limit = seconds(userWaitSeconds(inv.request.timeout) + kQuick);
  return Status::Ok();
}

// The question's words go to the host as arguments, not as stdin text; only their absence turns on
// reading standard input.
Status confirm(Invocation& inv, const Words& words) {
  Result<Leading> lead = leadingOptions(inv.command, words, false);
  if (!lead.ok()) return lead.status();
  inv.request.timeout = lead->timeout.value_or(kDecisionTimeout);
  // The host reads "-options" and the question's words itself; without words
  // the question is on standard input.
  bool hasWords = false;
  for (size_t i = 0; i < lead->rest.size(); ++i) {
    // Skipping the option's value keeps "a|b" from counting as a question word. A trailing
    // "-options" with no value counts as a word.
    if (lead->rest[i] == "-options" && i + 1 < lead->rest.size()) ++i;
    else hasWords = true;
  }
  inv.request.args = lead->rest;
  inv.readsStdin = !hasWords;
  inv.limit = seconds(userWaitSeconds(inv.request.timeout) + kQuick);
  return Status::Ok();
}

Status say(Invocation& inv, const Words& words) {
  textOrStdin(inv, words);
  inv.limit = seconds(kQuick);
  return Status::Ok();
}

// bye never reads standard input; an empty message is sent as an empty text.
Status bye(Invocation& inv, const Words& words) {
  inv.request.stdinText = join(words, " ");
  inv.limit = seconds(kQuick);
  return Status::Ok();
}

struct CommandSpec {
  const char* name;  // also the op
  const char* synopsis;
  const char* summary;
  // Fills in the request's fields and the limit, or returns a usage error.
  Status (*build)(Invocation&, const Words&);
};

// The order here is the order in the usage text, and the command word must match a name exactly.
constexpr CommandSpec kCommands[] = {
    {"wait", "wait [-timeout N] [MESSAGE]", "show MESSAGE to the user and wait for their reply", wait},
    {"read", "read PATH[:FROM-TO]... [-offset N] [-limit N] [-force]", "read files (numbered lines) or list folders", passThrough},
    {"write", "write FILE", "write FILE with the content on standard input", changeFile},
    {"edit", "edit FILE [-all]", "apply the edit blocks on standard input to FILE", changeFile},
    {"bash", "bash [-bg] [-timeout N] [SCRIPT]", "run SCRIPT (standard input when absent)", bash},
    {"bg-wait", "bg-wait [PID] [-timeout N]", "wait for a background job (all when no PID)", bgWait},
    {"plan", "plan [-timeout N] [PLAN]", "present PLAN (standard input when absent) for approval", plan},
    {"confirm", "confirm [-timeout N] [-options 'a|b'] [QUESTION]",
     "ask the user (the question on standard input when absent)", confirm},
    {"pull-img", "pull-img [-raw] [-max N] FILE...", "fetch images into .qel/images and print their paths",
     passThrough},
    {"context", "context", "the user's agent instructions and skill list", noArguments},
    {"say", "say [TEXT]", "show TEXT (standard input when absent) to the user", say},
    {"ping", "ping", "check that the host answers", noArguments},
    {"bye", "bye [MESSAGE]", "end the session", bye},
};

}  // namespace

std::string usageText() {
  std::string out =
      "usage: qel [-v] [-max-wait SECONDS] COMMAND [ARGUMENTS]\n"
      "\n"
      "  join RELAY CODE\n"
      "      pair this folder with a qel-host session (writes .qel/config)\n";
  // join is listed by hand above because it is handled outside the table.
  for (const CommandSpec& c : kCommands) out += "  " + std::string(c.synopsis) + "\n      " + c.summary + "\n";
  out +=
      "\n"
      "Each command prints the host's answer, then any messages the user sent meanwhile and\n"
      "the notes of finished background jobs, and exits with the answer's exit code; qel's\n"
      "own failures print one line and exit 2 (usage, no pairing) or 1 (relay, time limit).\n"
      "  -max-wait SECONDS  give up waiting for the answer after this long\n"
      "  -v                 report on standard error when the request is queued and retries\n";
  return out;
}

Result<Invocation> parseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  std::optional<int64_t> limit;
  size_t i = 0;
  // Only words before the command that start with "-" are global options. A bare "-" or any other
  // unknown word is an error.
  for (; i < args.size() && startsWith(args[i], "-"); ++i) {
    const std::string& a = args[i];
    // Help returns at once with the default kind, kHelp, ignoring any later words.
    if (a == "-h" || a == "-help" || a == "--help") return inv;
    if (a == "-version" || a == "--version") {
      inv.kind = Invocation::Kind::kVersion;
      return inv;
    }
    // "-v" may be repeated.
    if (a == "-v") {
      inv.verbose = true;
      continue;
    }
    if (a != "-max-wait") return Status(Code::kInvalidArgument, "qel: unknown option " + a);
    // The value must be at least 1; if "-max-wait" is given more than once, the last one wins.
    limit = i + 1 < args.size() ? parseInt(args[i + 1]) : std::nullopt;
    if (!limit || *limit < 1) return Status(Code::kInvalidArgument, "qel: -max-wait needs a number of seconds above 0");
    ++i;
  }
  // No command at all, or the word "help", also gives kHelp.
  if (i == args.size() || args[i] == "help") return inv;
  inv.command = args[i];
  Words words(args.begin() + static_cast<long>(i) + 1, args.end());

  if (inv.command == "join") {
    if (words.size() != 2) return usage("join", "usage: qel join RELAY CODE");
    inv.kind = Invocation::Kind::kJoin;
    inv.relay = words[0];
    while (endsWith(inv.relay, "/")) inv.relay.pop_back();
    // Trailing slashes are stripped before the scheme check, and the error quotes the address as
    // typed.
    if (!startsWith(inv.relay, "http://") && !startsWith(inv.relay, "https://"))
      return usage("join", "the relay is an http:// or https:// address, not " + words[0]);
    inv.code = words[1];
    return inv;
  }
  for (const CommandSpec& c : kCommands) {
    if (inv.command != c.name) continue;
    inv.kind = Invocation::Kind::kRequest;
    inv.request.op = c.name;
    if (Status s = c.build(inv, words); !s.ok()) return s;
    // The margin is added after build, so every request command gets 30 s more than its own
    // estimate.
    inv.limit += seconds(kMargin);
    // "-max-wait" replaces the limit together with its margin, so "-max-wait 7 wait" waits exactly
    // 7 s.
    if (limit) inv.limit = seconds(*limit);
    return inv;
  }
  return Status(Code::kInvalidArgument, "qel: unknown command " + inv.command + " (qel -h lists them)");
}

}  // namespace qel::agent
