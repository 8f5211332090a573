/*
 * Reads a JSON text into a Value by recursive descent, but only when it can take the whole text;
 * otherwise it gives nullopt so the library judges the text. readQuickly builds one Reader over
 * the text, and document reads one value and then requires only whitespace to remain. Reader holds
 * a view and a cursor i_ that every method shares: each method starts at the byte it handles and
 * leaves i_ just past what it used. A false return leaves i_ anywhere, and the whole read is then
 * dropped. Strings are copied in runs between escapes, and numbers are found here but converted by
 * the library.
 */
#include "proto/json_reader.h"

#include <cstring>

#include "sys/large_buffer.h"
#include "sys/text.h"

namespace qel::json {
namespace {

// Nesting beyond kMaxDepth is left to the library's judgement (and refused).
class Reader {
 public:
  // The view is held, not copied, so the text must outlive the Reader; readQuickly uses both
  // within one call.
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Value> document() {
    Value v;
    // Depth starts at 0 and the outermost object or array makes it 1, so kMaxDepth nested brackets
    // in all are accepted.
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    // Bytes after the value, as in "{} x", make the whole text go to the library rather than being
    // ignored.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool atDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  void skipDigits() {
    while (atDigit()) ++i_;
  }
  // Only the four JSON whitespace bytes are skipped; a byte-order mark is not, so such a text goes
  // to the library.
  void skipSpace() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }

  bool value(Value& out, int depth) {
    skipSpace();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      // Depth rises only on entering a container, and object or array checks it before using the
      // bracket.
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", true, out);
      case 'f': return literal("false", false, out);
      case 'n': return literal("null", nullptr, out);
      // Any other byte is tried as a number, and number refuses anything that cannot start one,
      // such as a stray '}'.
      default: return number(out);
    }
  }

  bool object(Value& out, int depth) {
    // With kMaxDepth at 128, the 129th nested container fails here; parseObject then counts the
    // nesting itself and refuses the text.
    if (depth > kMaxDepth) return false;
    ++i_;
    out = Value::object();
    skipSpace();
    if (at('}')) return ++i_, true;
    for (;;) {
      skipSpace();
      std::string key;
      // string expects i_ on the opening quote, so an unquoted key fails on the at('"') check
      // before string is called.
      if (!at('"') || !string(key)) return false;
      skipSpace();
      if (!at(':')) return false;
      ++i_;
      Value v;
      // A member is read at the object's own depth; value adds one only if the member is itself a
      // container.
      if (!value(v, depth)) return false;
      out[std::move(key)] = std::move(v);  // a repeated key: the last one counts, as in the library
      skipSpace();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      ++i_;
      return true;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    out = Value::array();
    skipSpace();
    // An empty array; "[,]" passes this check and then fails in value on the ','.
    if (at(']')) return ++i_, true;
    for (;;) {
      Value v;
      if (!value(v, depth)) return false;
      out.push_back(std::move(v));
      skipSpace();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      ++i_;
      return true;
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past s_.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  // The token is found by the grammar and read by the library, so that the
  // number's type (signed, unsigned, floating) and its limits are the library's.
  bool number(Value& out) {
    // For "-0.5e3" this takes '-', a single '0', ".5", then "e3"; for "01" it stops after the '0',
    // and the caller then fails on the '1'.
    size_t start = i_;
    if (at('-')) ++i_;
    if (!atDigit()) return false;
    if (at('0')) ++i_;
    else skipDigits();
    if (at('.')) {
      ++i_;
      if (!atDigit()) return false;
      skipDigits();
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!atDigit()) return false;
      skipDigits();
    }
    // Parsed alone, the token gets whatever number type the library would give it in place, such
    // as unsigned for 18446744073709551615.
    Value v = Value::parse(s_.substr(start, i_ - start), nullptr, false);
    if (v.is_discarded()) return false;
    out = std::move(v);
    return true;
  }

  // The closing quote of the string whose opening quote is at i_: the first
  // quote not escaped by an odd run of backslashes; npos when there is none.
  size_t closingQuote() const {
    // For the text "a\"b" the first quote found has one backslash before it, an odd count, so the
    // search goes on; after "a\\" the count is two, and that quote closes the string.
    for (size_t from = i_ + 1;;) {
      const void* q = std::memchr(s_.data() + from, '"', s_.size() - from);
      if (!q) return std::string_view::npos;
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      size_t slashes = 0;
      while (at - slashes > i_ + 1 && s_[at - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return at;
      from = at + 1;
    }
  }

  bool string(std::string& out) {
    size_t end = closingQuote();
    if (end == std::string_view::npos) return false;
    // end - i_ is the raw length plus the opening quote, which is enough because every escape
    // writes fewer bytes than it reads.
    reserveLarge(out, end - i_);  // escapes only shorten it
    ++i_;
    size_t run = i_;  // start of the bytes not yet copied
    while (i_ < end) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\\') {
        out.append(s_.data() + run, i_ - run);
        if (!escape(out)) return false;
        // escape leaves i_ just past the escape, where the next plain run starts.
        run = i_;
      } else if (c < 0x20) {
        // A raw control byte such as a tab is refused, because JSON requires it to be escaped.
        return false;
      } else if (c >= 0x80) {
        size_t start = i_;
        // decodeRune moves i_ past the code point; a U+FFFD result means invalid UTF-8 unless the
        // bytes were U+FFFD itself.
        if (decodeRune(s_, i_) == 0xFFFD && s_.substr(start, i_ - start) != "\xEF\xBF\xBD") return false;
      } else {
        ++i_;
      }
    }
    // closingQuote looked only for '"', so a lead byte that claims more bytes than remain before
    // the quote can carry i_ past end.
    if (i_ != end) return false;  // a code point ran over the quote
    out.append(s_.data() + run, end - run);
    ++i_;
    return true;
  }

  bool hex4(char32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    ++i_;
    if (i_ >= s_.size()) return false;
    switch (s_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        char32_t code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {              // must pair with a low one
          char32_t low = 0;
          if (s_.substr(i_, 2) != "\\u") return false;
          i_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // An escaped U+0000 becomes a NUL byte, which the std::string holds like any other byte.
        out += toUtf8(std::u32string_view(&code, 1));
        return true;
      }
      default: return false;
    }
  }

  std::string_view s_;
  // The cursor into s_ only moves forward.
  size_t i_ = 0;
};

}  // namespace

// Each call gets a fresh Reader, so no state carries over from one text to the next.
std::optional<Value> readQuickly(std::string_view text) { return Reader(text).document(); }

}  // namespace qel::json
