// The command line: single- or double-dash options, "=" values, booleans with
// "=true"/"=false", parsing that stops at the first non-option or "--".
// Pure: tests feed argument lists.
#pragma once

#include <string>
#include <vector>

namespace qel {

struct Options {
  std::string relay;
  std::string dir;
  bool isNew = false;
  std::string name;
  bool list = false;
  bool all = false;
  std::string key;
  std::string mode = "full";
  std::string group;
  bool headless = false;
  bool daemon = false;
  bool app = false;
  bool debug = false;
  bool check = false;
  bool version = false;
  bool noUpdate = false;
  std::string lang;
  std::vector<std::string> positional;  // arguments after the options
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kError } outcome = Outcome::kRun;
  Options options;
  std::string error;  // kError: the line to show before the listing
};

// `args` excludes the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args, const std::string& defaultRelay);

// "Usage of qel-host:" and every option, in declaration order, with its
// default and help text.
std::string usageText(const std::string& defaultRelay);

}  // namespace qel
