// The agent's `edit`: OLD/NEW blocks applied to an existing file, each found
// exactly or, failing that, line by line ignoring surrounding white space (the
// NEW lines then take the file's indent). All blocks apply or none does.
// Pure functions apart from edit() itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/op_result.h"
#include "sys/status.h"

namespace qel {

// One block of an edit request: the lines of each section joined by "\n",
// without a final newline.
struct EditBlock {
  std::string oldText;
  std::string newText;
};

// Reads "<<<<<<< OLD" / "=======" / ">>>>>>> NEW" blocks (markers only as whole
// lines); text outside blocks is ignored. Fails with "unterminated edit block",
// "no edit blocks found" or "a block contains a bare ======= line; use write instead".
Result<std::vector<EditBlock>> parseEdit(std::string_view text);

// Replaces the first occurrence of `oldText` (every one with `all`); with an
// empty `newText`, an occurrence that is a whole line apart from blanks goes
// with its line break.
std::string replaceExact(std::string_view content, std::string_view oldText, std::string_view newText, bool all);

struct FuzzyReplaced {
  std::string content;
  int count = 0;  // places replaced
};
// Line-by-line matching with white space around each line ignored. Fails with
// "OLD text not found" or "OLD text matches %d places after ignoring
// whitespace; add context or use -all".
Result<FuzzyReplaced> replaceFuzzy(std::string_view content, std::string_view oldText, std::string_view newText,
                                   bool all);

// The leading spaces and tabs of the first line that is not blank; `found` is
// false (and the indent empty) when every line is blank.
struct Indent {
  std::string indent;
  bool found = false;
};
Indent firstIndent(std::span<const std::string_view> lines);

// `line` starts with `extra`; returns it with `extra` converted to the style of
// the `target` indent (spaces to tabs by fours, or tabs to four spaces).
std::string convertIndent(std::string_view line, std::string_view extra, std::string_view target);

// Whether the text is empty or only Unicode white space.
bool isBlank(std::string_view s);

// Carries out an edit request relative to the working folder `dir`.
OpResult edit(const std::vector<std::string>& args, std::string_view blocks, const std::string& dir);

}  // namespace qel
