/*
 * Compiles a pattern once into PCRE2 code held behind a private struct, aborting with the pattern
 * and error offset when it does not compile, then JIT-compiles it. match and replaceAll each
 * create and free their own match data, sharing only the compiled code.
 */
#include "sys/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace qel {

struct Regex::Code {
  pcre2_code* re = nullptr;
};

Regex::Regex(std::string_view pattern, bool ucp) : code_(std::make_unique<Code>()) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Malformed UTF-8 in a subject is matched around instead of failing the whole match.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (ucp ? PCRE2_UCP : 0);
  code_->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
  if (!code_->re) {
    std::fprintf(stderr, "bad pattern %.*s at %zu\n", static_cast<int>(pattern.size()), pattern.data(), offset);
    std::abort();
  }
  // A failed JIT compile is ignored; pcre2_match then runs the interpreter.
  pcre2_jit_compile(code_->re, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_->re); }

std::optional<std::vector<std::string>> Regex::match(std::string_view subject) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->re, nullptr);
  int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
  std::optional<std::vector<std::string>> out;
  if (rc > 0) {
    // Pairs past rc are unset, so trailing unmatched groups still appear, as empty strings.
    uint32_t groups = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.emplace();
    for (uint32_t g = 0; g < groups; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) out->emplace_back();
      else out->emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  pcre2_match_data_free(md);
  return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view with) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->re, nullptr);
  std::string out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, 0, md, nullptr);
    if (rc <= 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.append(subject.substr(pos, ov[0] - pos));
    for (size_t i = 0; i < with.size(); ++i) {
      // One digit only: "$12" is group 1 then '2'; a group past rc or unset adds nothing.
      if (with[i] == '$' && i + 1 < with.size() && with[i + 1] >= '0' && with[i + 1] <= '9') {
        uint32_t g = static_cast<uint32_t>(with[++i] - '0');
        if (g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET)
          out.append(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      } else {
        out += with[i];
      }
    }
    if (ov[1] == ov[0]) {  // Empty match: step over one byte to make progress.
      if (ov[1] < subject.size()) out += subject[ov[1]];
      // With "x*" and "-", "ab" becomes "-a-b-": the last empty match, at the end, adds no byte
      // and pushes pos past the size.
      pos = ov[1] + 1;
    } else {
      pos = ov[1];
    }
  }
  if (pos < subject.size()) out.append(subject.substr(pos));
  pcre2_match_data_free(md);
  return out;
}

}  // namespace qel
