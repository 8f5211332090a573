#include "support/language.h"

#include <cstdlib>

#include "sys/text.h"

namespace qel {
namespace {

// Set from the environment on first use, so texts shown before the command
// line is parsed are already in the user's language; start-up sets it again
// with the -lang value before other threads start.
std::string& current() {
  static std::string lang = detectLang("");
  return lang;
}

}  // namespace

std::string detectLang(std::string_view flag) {
  std::string candidates[5] = {std::string(flag)};
  const char* vars[] = {"QEL_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (size_t i = 0; i < 4; ++i) {
    if (const char* v = std::getenv(vars[i])) candidates[i + 1] = v;
  }
  for (const std::string& raw : candidates) {
    std::string v = toLower(replaceAll(raw, "_", "-"));
    if (v.empty()) continue;
    if (startsWith(v, "zh-tw") || startsWith(v, "zh-hk") || startsWith(v, "zh-hant")) {
      return "zh-TW";
    }
    if (startsWith(v, "zh")) return "zh";
    if (startsWith(v, "de")) return "de";
    if (startsWith(v, "ja")) return "ja";
    if (startsWith(v, "en") || v == "c" || v == "posix") return "en";
    // Another language, or a bare "c.utf-8": the next candidate decides.
  }
  return "en";
}

void setLanguage(std::string code) { current() = std::move(code); }

const std::string& language() { return current(); }

std::string translate(const Catalog& cat, std::string_view lang, std::string_view english) {
  auto row = cat.find(std::string(english));
  if (row == cat.end()) return std::string(english);
  auto text = row->second.find(std::string(lang));
  if (text == row->second.end() || text->second.empty()) return std::string(english);
  return text->second;
}

std::string L(std::string_view english) {
  const std::string& lang = current();
  if (lang == "en") return std::string(english);
  return translate(catalog(), lang, english);
}

}  // namespace qel
