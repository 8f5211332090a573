// The text being typed at the prompt and its cursor, fed decoded keys. Pure:
// no I/O; the ui draws it and acts on what apply() returns.
// Typed and pasted code points gather in a pending run that joins the text in
// one splice when anything reads or changes it otherwise, so a paste into the
// middle of a long text stays linear.
#pragma once

#include <string>
#include <string_view>

#include "term/key_decoder.h"

namespace qel {

class LineEditor {
 public:
  enum class Outcome {
    kEdited,     // the text, the cursor or the paste flag may have changed
    kSubmit,     // Enter: the ui takes the text
    kInterrupt,  // ctrl+c: the ui decides
    kDetach,     // ctrl+D on an empty line
  };
  Outcome apply(const Key& key);

  const std::u32string& text();
  size_t cursor();
  bool empty() const { return text_.empty() && pending_.empty(); }
  bool pasting() const { return paste_; }
  // The text as UTF-8; the editor is empty afterwards.
  std::string take();
  void clear();

  // The editing primitives, as the keys use them.
  void insert(char32_t c) { pending_.push_back(c); }
  void deleteRange(size_t from, size_t to);
  void moveWordLeft();
  void moveWordRight();

 private:
  void flush();

  std::u32string text_;
  size_t cursor_ = 0;
  std::u32string pending_;  // typed at cursor_, not yet spliced into text_
  bool paste_ = false;      // between the bracketed-paste markers
};

}  // namespace qel
