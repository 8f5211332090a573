// Text helpers shared by every layer. Pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without case.
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The pieces one after another, in one allocation. Also where a literal would
// go before a temporary ("[" + join(...)): GCC 12 at -O3 warns falsely
// (-Wrestrict) about that form.
std::string concat(std::initializer_list<std::string_view> pieces);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A double-quoted text with backslash escapes: \" \\ \n \t, \xNN for a byte that
// is not UTF-8, \uNNNN for a non-printable code point.
std::string quote(std::string_view s);
// A list of texts as "[a b c]".
std::string listText(const std::vector<std::string>& items);

// Whether s is valid UTF-8.
bool validUtf8(std::string_view s);
// Decodes one code point at s[i]; advances i. An invalid byte reads as U+FFFD
// and advances by one.
char32_t decodeRune(std::string_view s, size_t& i);
// Code points as UTF-8; one that cannot be encoded (a surrogate, above U+10FFFF) as U+FFFD.
std::string toUtf8(std::u32string_view runes);

// Fills a format of ours with texts already in their shown form, left to right:
// %s, %v and %d take the next text as it is, %q takes it quoted, %-Ns pads it
// with spaces on the right to N code points, %% is a percent sign. Formats are
// looked up in the catalog first and filled afterwards, so this is the one filler.
std::string fill(std::string_view fmt, std::initializer_list<std::string_view> args);

// C1 controls (U+0085 breaks lines, U+009B starts a sequence on some
// terminals) and the characters that reorder text (bidi marks, embeddings,
// overrides and isolates, the line and paragraph separators) or hide it
// (zero-width spaces and joiners, invisible operators, the byte order mark,
// interlinear annotations, tags): text of someone else's is shown with these
// as <U+XXXX>, never as themselves.
bool shownAsCodePoint(char32_t c);

}  // namespace qel
