/*
 * lowerCase returns pure ASCII text through toLower. Otherwise it decodes code points, lowers A–Z
 * directly and lowers other non-ASCII points with towlower_l in the first UTF-8 locale newlocale
 * accepts, created once in a static.
 */
#include "sys/case_fold.h"

#include <locale.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include "sys/text.h"

namespace qel {
namespace {

// A UTF-8 locale carries the system's Unicode case tables; without one only
// ASCII letters change.
locale_t unicodeLocale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      // The first name accepted wins; when none is, non-ASCII code points are left unchanged.
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

}  // namespace

std::string lowerCase(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return toLower(s);

  locale_t locale = unicodeLocale();
  std::u32string runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    else if (r >= 0x80 && locale) r = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), locale));
    runes += r;
  }
  return toUtf8(runes);
}

}  // namespace qel
