// The key decoder, line editor and live area on arbitrary typed bytes. Keys
// must not depend on how the bytes were cut into reads; the editor's cursor
// stays inside its text; the drawn area keeps its cursor inside its rows.
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "term/key_decoder.h"
#include "term/line_editor.h"
#include "term/live_area.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = data[0] % 7 + 1;  // read sizes of 1 to 7 bytes
  int width = 11 + data[1] % 40;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<qel::Key> whole, pieces;
  qel::KeyDecoder().feed(in, whole);
  qel::KeyDecoder decoder;
  for (size_t at = 0; at < in.size(); at += step) decoder.feed(in.substr(at, step), pieces);
  check(whole == pieces);

  qel::LineEditor editor;
  qel::LiveArea area;
  for (const qel::Key& key : whole) {
    editor.apply(key);
    check(editor.cursor() <= editor.text().size());
    for (char32_t c : editor.text()) check(c >= 32 ? c != 127 : c == '\t' || c == '\n');
    area.redraw({.text = editor.text(), .cursor = editor.cursor(), .width = width, .height = 12});
    check(area.drawn() >= 3 && area.drawn() <= 11);
    check(area.curRow() >= 2 && area.curRow() < area.drawn());
  }
  return 0;
}
