#include "ops/edit.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "ops/paths.h"
#include "ops/write.h"
#include "sys/files.h"
#include "sys/large_buffer.h"
#include "sys/text.h"

namespace qel {
namespace {

constexpr std::string_view kOldMarker = "<<<<<<< OLD";
constexpr std::string_view kMidMarker = "=======";
constexpr std::string_view kNewMarker = ">>>>>>> NEW";

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The bytes of a white-space code point that ends `s` (0 when none), read the
// way a decoder reading backwards would: from the last byte that starts a rune.
size_t trailingSpaceBytes(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return isSpaceRune(last) ? 1 : 0;
  size_t start = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t r = decodeRune(s, i);
  if (i != s.size()) return 0;  // not one whole rune: an invalid byte, not a space
  return isSpaceRune(r) ? s.size() - start : 0;
}

std::string_view trimWhite(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (!isSpaceRune(decodeRune(s, next))) break;
    i = next;
  }
  s.remove_prefix(i);
  while (size_t n = trailingSpaceBytes(s)) s.remove_suffix(n);
  return s;
}

std::string_view leadingIndent(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  return s.substr(0, n);
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) break;
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(s.substr(start));
  return lines;
}

size_t findText(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// Non-overlapping occurrences, left to right.
size_t countText(std::string_view hay, std::string_view needle) {
  size_t count = 0;
  for (size_t at = findText(hay, needle, 0); at != std::string_view::npos;
       at = findText(hay, needle, at + needle.size()))
    ++count;
  return count;
}

// A text kept as consecutive parts that live elsewhere (the file's content,
// NEW texts): an exact replacement builds its result this way without copying
// the unchanged stretches of a large file.
class Pieces {
 public:
  void add(std::string_view part) {
    if (part.empty()) return;
    parts_.push_back(part);
    size_ += part.size();
  }
  size_t size() const { return size_; }
  // REQUIRES: i < size(). Cheap near the end, where the line-start search looks.
  char at(size_t i) const {
    size_t end = size_;
    for (size_t k = parts_.size(); k-- > 0;) {
      size_t start = end - parts_[k].size();
      if (i >= start) return parts_[k][i - start];
      end = start;
    }
    return '\0';
  }
  // Keeps the first n bytes.
  void truncate(size_t n) {
    while (size_ > n) {
      std::string_view& last = parts_.back();
      size_t excess = size_ - n;
      if (last.size() <= excess) {
        size_ -= last.size();
        parts_.pop_back();
      } else {
        last.remove_suffix(excess);
        size_ = n;
      }
    }
  }
  std::string join() const {
    std::string out;
    reserveLarge(out, size_);
    for (std::string_view p : parts_) out += p;
    return out;
  }
  std::span<const std::string_view> parts() const { return parts_; }

 private:
  std::vector<std::string_view> parts_;
  size_t size_ = 0;
};

// The content as it changes during an exact replacement: what is already
// settled followed by the stretch up to the occurrence.
struct TwoPieces {
  const Pieces& done;
  std::string_view rest;
  char at(size_t i) const { return i < done.size() ? done.at(i) : rest[i - done.size()]; }
};

// Walking back from `end` over white space: the index just after the "\n"
// that starts the line (0 at the very start), or npos when something other
// than white space comes first. A code point may span the two pieces.
size_t blankBackTo(const TwoPieces& text, size_t end) {
  size_t i = end;
  while (i > 0) {
    if (text.at(i - 1) == '\n') return i;
    char tail[4];
    size_t k = std::min<size_t>(4, i);
    for (size_t j = 0; j < k; ++j) tail[j] = text.at(i - k + j);
    size_t n = trailingSpaceBytes(std::string_view(tail, k));
    if (n == 0) return std::string_view::npos;
    i -= n;
  }
  return 0;
}

// Walking forward from `from` over white space: the index of the next "\n" (or
// the end of `s`), or npos when something other than white space comes first.
size_t blankForwardTo(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && s[i] != '\n') {
    if (!isSpaceRune(decodeRune(s, i))) return std::string_view::npos;
  }
  return i;
}

}  // namespace

bool isBlank(std::string_view s) { return trimWhite(s).empty(); }

Result<std::vector<EditBlock>> parseEdit(std::string_view text) {
  enum class State { kOutside, kOld, kNew } state = State::kOutside;
  std::vector<EditBlock> blocks;
  EditBlock block;
  size_t oldLines = 0, newLines = 0;
  auto append = [](std::string& to, size_t& count, std::string_view line) {
    if (count++) to += '\n';
    to += line;
  };
  size_t start = 0;
  for (bool more = true; more;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    more = nl != std::string_view::npos;
    start = nl + 1;
    switch (state) {
      case State::kOutside:
        if (line == kOldMarker) {
          block = EditBlock{};
          oldLines = newLines = 0;
          state = State::kOld;
        }
        break;
      case State::kOld:
        if (line == kMidMarker) state = State::kNew;
        else append(block.oldText, oldLines, line);
        break;
      case State::kNew:
        if (line == kNewMarker) {
          blocks.push_back(std::move(block));
          state = State::kOutside;
        } else if (line == kMidMarker) {
          return Status(Code::kInvalidArgument, "a block contains a bare ======= line; use write instead");
        } else {
          append(block.newText, newLines, line);
        }
        break;
    }
  }
  if (state != State::kOutside) return Status(Code::kInvalidArgument, "unterminated edit block");
  if (blocks.empty()) return Status(Code::kInvalidArgument, "no edit blocks found");
  return blocks;
}

namespace {

// The rule of replaceExact, with the result as parts of `content` and `newText`.
void exactPieces(std::string_view content, std::string_view oldText, std::string_view newText, bool all,
                 Pieces& out) {
  // The content as it changes is `out` followed by content[pos:].
  size_t pos = 0;
  for (;;) {
    size_t s = findText(content, oldText, pos);
    if (s == std::string_view::npos) break;
    size_t e = s + oldText.size();
    bool wholeLine = false;
    if (newText.empty()) {
      // Removing a whole line (blanks around OLD only) takes its line break too.
      size_t lineEnd = blankForwardTo(content, e);
      if (lineEnd != std::string_view::npos) {
        TwoPieces current{out, content.substr(pos, s - pos)};
        size_t start = blankBackTo(current, out.size() + (s - pos));
        if (start != std::string_view::npos) {
          // The line may have begun in what is already settled.
          if (start >= out.size()) out.add(content.substr(pos, start - out.size()));
          else out.truncate(start);
          pos = lineEnd == content.size() ? lineEnd : lineEnd + 1;
          wholeLine = true;
        }
      }
    }
    if (!wholeLine) {
      out.add(content.substr(pos, s - pos));
      out.add(newText);
      pos = e;
    }
    if (!all) break;
  }
  out.add(content.substr(pos));
}

}  // namespace

std::string replaceExact(std::string_view content, std::string_view oldText, std::string_view newText, bool all) {
  if (oldText.empty()) return std::string(content);
  Pieces out;
  exactPieces(content, oldText, newText, all, out);
  return out.join();
}

Indent firstIndent(std::span<const std::string_view> lines) {
  for (std::string_view line : lines)
    if (!isBlank(line)) return {std::string(leadingIndent(line)), true};
  return {};
}

std::string convertIndent(std::string_view line, std::string_view extra, std::string_view target) {
  std::string converted;
  bool targetHasTab = target.find('\t') != std::string_view::npos;
  bool extraHasTab = extra.find('\t') != std::string_view::npos;
  if (targetHasTab && !extraHasTab) {
    converted.assign(extra.size() / 4, '\t');
    converted.append(extra.size() % 4, ' ');
  } else if (!target.empty() && target[0] == ' ' && extraHasTab) {
    for (char c : extra) {
      if (c == '\t') converted += "    ";
      else converted += c;
    }
  } else {
    converted.assign(extra);
  }
  converted.append(line.substr(extra.size()));
  return converted;
}

namespace {

// The line that starts at `at`: up to the next "\n" or the end.
std::string_view lineAt(std::string_view s, size_t at) {
  size_t nl = s.find('\n', at);
  return s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
}

// The rule of replaceFuzzy, with the result as parts: unchanged runs of lines
// come straight from `content`, re-indented NEW lines from `made`. Returns the
// number of places replaced.
Result<int> fuzzyPieces(std::string_view content, std::string_view oldText, std::string_view newText, bool all,
                        Pieces& out, std::deque<std::string>& made) {
  std::vector<std::string_view> oldLines = splitLines(oldText);
  std::vector<std::string_view> oldTrimmed;
  for (std::string_view l : oldLines) oldTrimmed.push_back(trimWhite(l));
  const size_t m = oldLines.size();

  // Windows of m lines, top down, never overlapping: [start, end) in bytes,
  // from the first line's start to the end of the last line (before its "\n").
  struct Window {
    size_t start, end;
  };
  std::vector<Window> matches;
  for (size_t line = 0;;) {
    size_t at = line, k = 0;
    for (;;) {
      std::string_view text = lineAt(content, at);
      if (trimWhite(text) != oldTrimmed[k]) break;
      if (++k == m || at + text.size() == content.size()) break;
      at += text.size() + 1;
    }
    size_t lineEnd = line + lineAt(content, line).size();
    if (k == m) {
      size_t end = at + lineAt(content, at).size();
      matches.push_back({line, end});
      lineEnd = end;
    }
    if (lineEnd == content.size()) break;
    line = lineEnd + 1;
  }
  if (matches.empty()) return Status(Code::kNotFound, "OLD text not found");
  if (matches.size() > 1 && !all)
    return Status(Code::kInvalidArgument, "OLD text matches " + std::to_string(matches.size()) +
                                              " places after ignoring whitespace; add context or use -all");

  std::vector<std::string_view> newLines;
  if (!newText.empty()) newLines = splitLines(newText);
  const std::string oldIndent = firstIndent(oldLines).indent;

  // Lines are joined by "\n" as they are emitted; a run of unchanged lines is
  // emitted as one part with its inner line breaks.
  bool first = true;
  auto emit = [&](std::string_view lines) {
    if (!first) out.add("\n");
    out.add(lines);
    first = false;
  };
  size_t cursor = 0;  // start of the first line not yet emitted
  bool more = true;   // whether such a line exists
  for (const Window& w : matches) {
    if (cursor < w.start) emit(content.substr(cursor, w.start - 1 - cursor));
    std::vector<std::string_view> window = splitLines(content.substr(w.start, w.end - w.start));
    const std::string fileIndent = firstIndent(window).indent;
    for (std::string_view line : newLines) {
      if (line.starts_with(oldIndent) && !isBlank(line)) {
        std::string_view rest = line.substr(oldIndent.size());
        made.push_back(fileIndent + convertIndent(rest, leadingIndent(rest), fileIndent));
        emit(made.back());
      } else {
        emit(line);
      }
    }
    more = w.end < content.size();
    cursor = w.end + 1;
  }
  if (more) emit(content.substr(cursor));
  return static_cast<int>(matches.size());
}

}  // namespace

Result<FuzzyReplaced> replaceFuzzy(std::string_view content, std::string_view oldText, std::string_view newText,
                                   bool all) {
  Pieces out;
  std::deque<std::string> made;
  Result<int> count = fuzzyPieces(content, oldText, newText, all, out, made);
  if (!count.ok()) return count.status();
  return FuzzyReplaced{out.join(), *count};
}

OpResult edit(const std::vector<std::string>& args, std::string_view blocks, const std::string& dir) {
  bool all = false;
  std::string given;
  bool hasPath = false;
  for (const std::string& a : args) {
    if (a == "-all") {
      all = true;
    } else {
      given = a;
      hasPath = true;
    }
  }
  if (!hasPath || given.empty()) return {"usage: edit <path> [-all]", 2};
  std::string path = abs(dir, given);

  Result<std::string> file = readFile(path);
  if (!file.ok()) return {file.status().message(), 1};
  Result<std::vector<EditBlock>> parsed = parseEdit(blocks);
  if (!parsed.ok()) return {parsed.status().message(), 2};

  // The current content as parts; made one text again only when a later block
  // has to search it, so a single block in a large file copies nothing.
  std::string owned = std::move(*file);
  Pieces current;
  current.add(owned);
  auto contiguous = [&]() -> std::string_view {
    if (current.parts().size() == 1) return current.parts()[0];
    std::string joined = current.join();  // before `owned`, which parts may point into, goes
    owned = std::move(joined);
    current = Pieces();
    current.add(owned);
    return owned;
  };
  std::deque<std::string> made;  // re-indented NEW lines that parts point into
  std::vector<std::string> notes;
  size_t replacements = 0;
  for (size_t i = 0; i < parsed->size(); ++i) {
    const EditBlock& b = (*parsed)[i];
    std::string n = std::to_string(i + 1);
    if (isBlank(b.oldText)) return {"block " + n + ": OLD is empty; nothing changed", 1};
    std::string_view content = contiguous();
    size_t count = countText(content, b.oldText);
    if (count > 1 && !all)
      return {"block " + n + ": OLD text matches " + std::to_string(count) +
                  " places; add context or use -all; nothing changed",
              1};
    if (count == 0) {
      Pieces next;
      Result<int> fuzzy = fuzzyPieces(content, b.oldText, b.newText, all, next, made);
      if (!fuzzy.ok()) return {"block " + n + ": " + fuzzy.status().message() + "; nothing changed", 1};
      current = std::move(next);
      replacements += static_cast<size_t>(*fuzzy);
      notes.push_back("block " + n +
                      " matched ignoring leading/trailing whitespace; NEW re-indented to the file's style, check with "
                      "read");
    } else {
      Pieces next;
      exactPieces(content, b.oldText, b.newText, all, next);
      current = std::move(next);
      replacements += count;
    }
  }
  Status s = replaceFile(path, current.parts());
  if (!s.ok()) return {s.message(), 1};
  std::string reply = "edited " + path + ": " + std::to_string(parsed->size()) + " block(s), " +
                      std::to_string(replacements) + " replacement(s)";
  if (!notes.empty()) reply += "\n" + join(notes, "\n");
  return {std::move(reply), 0};
}

}  // namespace qel
