// Regular expressions on PCRE2 with UTF: compiled once, matched from any
// thread (each match has its own match data).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class Regex {
 public:
  // REQUIRES: a valid pattern (patterns are the program's own; a bad one aborts).
  // `ucp` makes \b, \w, \d and \s follow Unicode properties.
  explicit Regex(std::string_view pattern, bool ucp = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The groups of the first match (0 is the whole match; an unset group is
  // ""), or nullopt when there is none.
  std::optional<std::vector<std::string>> match(std::string_view subject) const;
  bool matches(std::string_view subject) const { return match(subject).has_value(); }
  // Replaces every match; "$1".."$9" in `with` stand for groups.
  std::string replaceAll(std::string_view subject, std::string_view with) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace qel
