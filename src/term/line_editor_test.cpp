#include "term/line_editor.h"

#include <gtest/gtest.h>

#include "sys/text.h"

namespace qel {
namespace {

using Outcome = LineEditor::Outcome;

// Types the bytes; returns the text with "|" at the cursor, and what each key
// asked of the ui other than an edit, in order.
struct Typed {
  std::string shown;
  std::vector<Outcome> asked;
};
Typed type(LineEditor& editor, std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  decoder.feed(bytes, keys);
  Typed typed;
  for (const Key& key : keys) {
    Outcome outcome = editor.apply(key);
    if (outcome != Outcome::kEdited) typed.asked.push_back(outcome);
  }
  std::u32string_view text = editor.text();
  typed.shown = toUtf8(text.substr(0, editor.cursor())) + "|" + toUtf8(text.substr(editor.cursor()));
  return typed;
}

TEST(LineEditor, KeyTable) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"abc", "abc|"},
      {"abc\x02\x02X", "aX|bc"},
      {"abc\x01X\x05Y", "XabcY|"},
      {"abc\x02\x06\x06\x06", "abc|"},
      {"abc\x02\x7f\x08", "|c"},
      {"a\tb", "a\tb|"},
      {"ab\x1b[D\x1b[D\x1b[D\x1b[3~\x1b[3~\x1b[3~", "|"},
      {"ab\x1bOH\x1b[F\x1b[1~\x1b[4~", "ab|"},
      {"\x07\x0e\x1f", "|"},  // other control keys do nothing
      // Backslash-enter continues the line only at the end.
      {"one\\\rtwo", "one\ntwo|"},
      {"one\\x\x02\r", "one\\|x"},
      {"one\x1b\rtwo\x1b[13;2u", "one\ntwo\n|"},
      // A paste keeps its newlines; Enter inside it does not submit.
      {"\x1b[200~a\rb\nc\x1b[201~", "a\nb\nc|"},
      // Word movement stops at a newline; ctrl+W there deletes nothing.
      {"ab cd\x1b\rx\x17\x17", "ab cd\n|"},
      {"ab cd\x1b\r\x1b" "b", "ab cd\n|"},
      {"ab  cd  \x17", "ab  |"},
      {"ab cd ef\x1b[1;5D\x1b[1;5D\x1b[1;3C", "ab cd| ef"},
      {"ab cd\x1b" "b\x1b" "b\x1b" "f", "ab| cd"},
      // ctrl+K and ctrl+U across lines.
      {"one\x1b\rtwo\x01\x0b", "|"},
      {"one\x1b\rtwo\x15", "|"},
      {"one\x1b\rtwo\x1b[D\x1b[D\x0b", "one\nt|"},
      {"\xE4\xB8\xAD\xE6\x96\x87\x7f", "\xE4\xB8\xAD|"},
  };
  for (const Case& c : cases) {
    LineEditor editor;
    EXPECT_EQ(type(editor, c.bytes).shown, c.shown) << testing::PrintToString(c.bytes);
  }
}

TEST(LineEditor, AsksTheUiForSubmitInterruptAndDetach) {
  LineEditor editor;
  Typed typed = type(editor, "\x04hi\x04\x03\r\n");
  EXPECT_EQ(typed.asked, (std::vector<Outcome>{Outcome::kDetach, Outcome::kInterrupt, Outcome::kSubmit, Outcome::kSubmit}));
  EXPECT_EQ(typed.shown, "hi|");  // ctrl+D on text does nothing; the ui empties the line
  EXPECT_EQ(editor.take(), "hi");
  EXPECT_TRUE(editor.empty());
  EXPECT_EQ(type(editor, "\x1b[200~x\r").asked, std::vector<Outcome>{});
}

TEST(LineEditor, PasteIntoTheMiddleIsOneSplice) {
  LineEditor editor;
  type(editor, "[]\x02\x1b[200~");
  std::string paste;
  for (int i = 0; i < 20000; ++i) paste += "line\r";
  type(editor, paste);
  EXPECT_EQ(editor.cursor(), 1u + 5 * 20000);
  type(editor, "\x1b[201~!");
  std::string text = editor.take();
  EXPECT_EQ(text.substr(0, 6), "[line\n");
  EXPECT_EQ(text.substr(text.size() - 3), "\n!]");
}

}  // namespace
}  // namespace qel
