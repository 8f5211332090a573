// The language of the texts shown to the user: one of "en", "zh", "zh-TW",
// "de", "ja" for the whole process. Written at start-up before other threads
// start, read-only afterwards.
#pragma once

#include <string>
#include <string_view>

#include "support/catalog.h"

namespace qel {

// Picks the language from the -lang value (may be empty), then QEL_LANG,
// LC_ALL, LC_MESSAGES and LANG.
std::string detectLang(std::string_view flag);

void setLanguage(std::string code);
const std::string& language();

// The text to show for an English text: itself in English, else its
// translation when the catalog has a non-empty one, else the English.
std::string L(std::string_view english);

// The lookup rule of L against a given catalog and language.
std::string translate(const Catalog& cat, std::string_view lang, std::string_view english);

}  // namespace qel
