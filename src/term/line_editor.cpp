/*
 * Applies decoded keys to an editable UTF-32 text and its cursor. Printable and pasted code points
 * go to pending_ through insert. flush splices that run into text_ at cursor_ before any read,
 * movement or deletion, so each of those sees the typed text in place. apply tries the insert
 * cases first, then flushes and handles the other key kinds, then the control code points; its
 * Outcome tells the caller whether to submit, interrupt or detach.
 */
#include "term/line_editor.h"

#include "sys/text.h"

namespace qel {

void LineEditor::flush() {
  if (pending_.empty()) return;
  // pending_ always sits at cursor_, so one insert and one advance cover the whole run; for
  // example, text "[]" with cursor 1 and pending "ab" becomes "[ab]" with cursor 3.
  text_.insert(cursor_, pending_);
  cursor_ += pending_.size();
  pending_.clear();
}

const std::u32string& LineEditor::text() {
  flush();
  return text_;
}

size_t LineEditor::cursor() {
  flush();
  return cursor_;
}

std::string LineEditor::take() {
  // Flushing first puts the pending run into the returned text; clear then resets cursor_ to 0 as
  // well.
  flush();
  std::string out = toUtf8(text_);
  clear();
  return out;
}

void LineEditor::clear() {
  text_.clear();
  pending_.clear();
  cursor_ = 0;
}

void LineEditor::deleteRange(size_t from, size_t to) {
  flush();
  // Leaves cursor_ as it is; callers adjust it themselves, as Backspace and ctrl+U do.
  text_.erase(from, to - from);
}

// Skips the spaces, then the word before them; a newline ends both scans, so at the start of a
// line the cursor does not move.
void LineEditor::moveWordLeft() {
  flush();
  while (cursor_ > 0 && text_[cursor_ - 1] == ' ') --cursor_;
  while (cursor_ > 0 && text_[cursor_ - 1] != ' ' && text_[cursor_ - 1] != '\n') --cursor_;
}

void LineEditor::moveWordRight() {
  flush();
  while (cursor_ < text_.size() && text_[cursor_] == ' ') ++cursor_;
  while (cursor_ < text_.size() && text_[cursor_] != ' ' && text_[cursor_] != '\n') ++cursor_;
}

LineEditor::Outcome LineEditor::apply(const Key& key) {
  using Kind = Key::Kind;
  // Code points from 32 up, except DEL, are inserted as they are, including 0x80..0x9F.
  if (key.kind == Kind::kRune && (key.rune >= 32 && key.rune != 127)) {
    insert(key.rune);
    return Outcome::kEdited;
  }
  if (key.kind == Kind::kRune && key.rune == '\t') {
    insert('\t');
    return Outcome::kEdited;
  }
  // Inside a bracketed paste, Enter adds a newline instead of submitting.
  if (key.kind == Kind::kRune && (key.rune == '\r' || key.rune == '\n') && paste_) {
    insert('\n');
    return Outcome::kEdited;
  }
  // Every later case reads or moves cursor_ directly, so the pending run must be in text_ first.
  flush();
  switch (key.kind) {
    case Kind::kRune:
      // kRune falls out of this switch into the control-code switch below.
      break;
    case Kind::kNewline:
      insert('\n');
      return Outcome::kEdited;
    case Kind::kLeft:
      if (cursor_ > 0) --cursor_;
      return Outcome::kEdited;
    case Kind::kRight:
      if (cursor_ < text_.size()) ++cursor_;
      return Outcome::kEdited;
    case Kind::kHome:
      cursor_ = 0;
      return Outcome::kEdited;
    case Kind::kEnd:
      cursor_ = text_.size();
      return Outcome::kEdited;
    case Kind::kWordLeft:
      moveWordLeft();
      return Outcome::kEdited;
    case Kind::kWordRight:
      moveWordRight();
      return Outcome::kEdited;
    case Kind::kDeleteForward:
      if (cursor_ < text_.size()) deleteRange(cursor_, cursor_ + 1);
      return Outcome::kEdited;
    case Kind::kPasteStart:
    case Kind::kPasteEnd:
      // The start marker sets the flag and the end marker clears it.
      paste_ = key.kind == Kind::kPasteStart;
      return Outcome::kEdited;
  }
  switch (key.rune) {
    case 1:  // ctrl+A
      cursor_ = 0;
      break;
    case 2:  // ctrl+B
      if (cursor_ > 0) --cursor_;
      break;
    case 3:  // ctrl+C
      return Outcome::kInterrupt;
    case 4:  // ctrl+D
      // ctrl+D is ignored on a non-empty text; the check runs after flush, so text still pending
      // counts as text.
      if (text_.empty()) return Outcome::kDetach;
      break;
    case 5:  // ctrl+E
      cursor_ = text_.size();
      break;
    case 6:  // ctrl+F
      if (cursor_ < text_.size()) ++cursor_;
      break;
    case 8:  // ctrl+H
    case 127:  // Backspace
      if (cursor_ > 0) {
        deleteRange(cursor_ - 1, cursor_);
        --cursor_;
      }
      break;
    case '\r':
    case '\n':
      // A backslash typed last continues the text on a new line.
      if (!text_.empty() && cursor_ == text_.size() && text_.back() == '\\') {
        text_.back() = '\n';
        break;
      }
      return Outcome::kSubmit;
    case 11:  // ctrl+K
      // Cuts everything from the cursor to the end of the whole text, later lines included.
      text_.resize(cursor_);
      break;
    case 21:  // ctrl+U
      deleteRange(0, cursor_);
      cursor_ = 0;
      break;
    case 23: {  // ctrl+W
      // Remembers the old cursor, moves back a word and deletes between the two; at the start of a
      // line moveWordLeft does not move, so nothing is deleted.
      size_t end = cursor_;
      moveWordLeft();
      deleteRange(cursor_, end);
      break;
    }
    default:  // Other control keys are ignored.
      break;
  }
  return Outcome::kEdited;
}

}  // namespace qel
