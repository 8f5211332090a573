/*
 * Parses the command line against one table of option specs and builds the usage text from the
 * same table. Each spec holds an accessor that returns a pointer to its field in an Options.
 * Parsing writes values through that pointer, and usage reads defaults through it. parseOptions
 * walks the arguments left to right and stops at the first non-option or "--"; whatever remains
 * becomes positional.
 */
#include "host/options.h"

#include <functional>

#include "sys/text.h"

namespace qel {
namespace {

// One row of the option table. Every row sets exactly one of text and flag, matching isBool, and
// leaves the other nullptr.
struct OptionSpec {
  const char* name;
  bool isBool;
  const char* help;
  std::function<std::string*(Options&)> text;  // string options
  std::function<bool*(Options&)> flag;         // boolean options
};

// Built once, on the first call, as a function-local static. This order is the order usageText
// lists the options in.
const std::vector<OptionSpec>& optionSpecs() {
  static const std::vector<OptionSpec> declared = {
      {"relay", false, "relay base URL", [](Options& o) { return &o.relay; }, nullptr},
      {"dir", false, "working directory (default: the current directory)", [](Options& o) { return &o.dir; }, nullptr},
      {"new", true, "start a new session; without -name it gets the next free name <folder>-2, -3, \u2026", nullptr,
       [](Options& o) { return &o.isNew; }},
      {"name", false, "session name (default <folder>-default); each name is a separate, resumable session",
       [](Options& o) { return &o.name; }, nullptr},
      {"list", true, "list this folder's saved sessions and exit (-list -all: every folder)", nullptr,
       [](Options& o) { return &o.list; }},
      {"all", true, "with -list: sessions of every folder", nullptr, [](Options& o) { return &o.all; }},
      {"key", false,
       "account key from the web console; saved, so sessions you start appear under your account (env QEL_KEY)",
       [](Options& o) { return &o.key; }, nullptr},
      {"mode", false,
       "permissions: plan (read only, plan first), ask (approve every write and command), edits (free edits in "
       "this directory), full (no prompts); /mode in the session",
       [](Options& o) { return &o.mode; }, nullptr},
      {"group", false, "session group shown in the web console", [](Options& o) { return &o.group; }, nullptr},
      {"headless", true, "no terminal input: the session is driven from the web console", nullptr,
       [](Options& o) { return &o.headless; }},
      {"daemon", true,
       "run as the machine's agent for the web console: browse directories and start sessions from the web (needs "
       "-key)",
       nullptr, [](Options& o) { return &o.daemon; }},
      {"app", true,
       "run as the QEL desktop app's engine: the machine daemon plus a local control API (needs -key)", nullptr,
       [](Options& o) { return &o.app; }},
      {"debug", true,
       "write a trace of relay calls and requests to ~/.qel-host/logs/debug-<session>.log (env QEL_DEBUG=1)",
       nullptr, [](Options& o) { return &o.debug; }},
      {"check", true, "test the connection to the relay and the account key, then exit", nullptr,
       [](Options& o) { return &o.check; }},
      {"version", true, "print the version and exit", nullptr, [](Options& o) { return &o.version; }},
      {"no-update", true, "do not update qel-host automatically (env QEL_NO_UPDATE=1)", nullptr,
       [](Options& o) { return &o.noUpdate; }},
      {"lang", false, "language: en, zh, zh-TW, de, ja (default: from the locale)", [](Options& o) { return &o.lang; },
       nullptr},
  };
  return declared;
}

// Exact, case-sensitive match by linear search; nullptr for an unknown name.
const OptionSpec* findSpec(const std::string& name) {
  for (const OptionSpec& s : optionSpecs())
    if (name == s.name) return &s;
  return nullptr;
}

// The spellings of a truth value that the command line accepts.
bool parseBool(const std::string& v, bool& out) {
  // Any other spelling, such as "yes" or the empty value of "-new=", is rejected rather than read
  // as false.
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (v == t) return out = true, true;
  for (const char* f : kFalse)
    if (v == f) return out = false, true;
  return false;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultRelay) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  o.relay = defaultRelay;
  // Marks the error and returns the whole ParsedOptions by value, so callers can write `return
  // fail(...)`. Options set before the error stay in it.
  auto fail = [&](std::string error) {
    parsed.outcome = ParsedOptions::Outcome::kError;
    parsed.error = std::move(error);
    return parsed;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", or any argument not starting with '-', ends option parsing. With {"x", "-new"},
    // isNew stays false and both arguments become positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // The first non-option ends the options.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the options and is dropped.
      break;
    }
    std::string body = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v": after the dashes are stripped, the name must not start
    // with '-' or '='.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    bool hasValue = eq != std::string::npos;
    std::string value = hasValue ? body.substr(eq + 1) : "";

    // -h and -help mean help only while no spec has that name; a declared option of that name
    // would be parsed like any other.
    if (name == "h" || name == "help") {
      if (!findSpec(name)) {
        parsed.outcome = ParsedOptions::Outcome::kHelp;
        return parsed;
      }
    }
    const OptionSpec* option = findSpec(name);
    if (!option) return fail("flag provided but not defined: -" + name);
    // A boolean takes a value only after "=". "-new" sets true and "-new=false" sets false. In
    // "-new false", the "false" ends the options and becomes the first positional argument.
    if (option->isBool) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      *option->flag(o) = v;
      continue;
    }
    if (!hasValue) {
      // Without "=", the next argument is taken as the value whatever it looks like, so "-name
      // -new" names the session "-new".
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *option->text(o) = value;
  }
  // By this point i has counted every consumed argument, including a dropped "--", so everything
  // from i on is positional.
  o.positional.assign(args.begin() + static_cast<long>(i), args.end());
  return parsed;
}

// Defaults come from a fresh Options with only relay set. A string option therefore shows
// "(default ...)" only when its field starts out non-empty, as mode does with "full".
std::string usageText(const std::string& defaultRelay) {
  Options defaults;
  defaults.relay = defaultRelay;
  std::string out = "Usage of qel-host:\n";
  for (const OptionSpec& s : optionSpecs()) {
    out += std::string("  -") + s.name;
    if (!s.isBool) out += " string";
    // Indents any continuation line of a help text to the same column as its first line.
    out += "\n    \t" + replaceAll(s.help, "\n", "\n    \t");
    if (!s.isBool) {
      const std::string& def = *s.text(defaults);
      if (!def.empty()) out += " (default " + quote(def) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qel
