#include "support/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qel {
namespace {

constexpr const char* kVars[] = {"QEL_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};

// Clears the locale variables for the test and puts them and the current
// language back afterwards.
class LangEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      const char* v = std::getenv(kVars[i]);
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(kVars[i]);
    }
    savedLang_ = language();
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) {
      if (saved_[i]) {
        setenv(kVars[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVars[i]);
      }
    }
    setLanguage(savedLang_);
  }
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::optional<std::string> saved_[4];
  std::string savedLang_;
};

struct DetectCase {
  const char* flag;
  const char* qelLang;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  const char* want;
};

TEST_F(LangEnv, DetectLangPicksFromFlagThenEnvironment) {
  const DetectCase cases[] = {
      // Regions decide between the two Chinese scripts.
      {"", nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh-TW"},
      {"", nullptr, nullptr, nullptr, "zh_HK.UTF-8", "zh-TW"},
      {"", nullptr, nullptr, nullptr, "zh_Hant", "zh-TW"},
      {"", nullptr, nullptr, nullptr, "zh_CN.UTF-8", "zh"},
      {"", nullptr, nullptr, nullptr, "ja_JP.UTF-8", "ja"},
      {"", nullptr, nullptr, nullptr, "de_AT.UTF-8", "de"},
      // Matching is by the beginning of the value.
      {"", nullptr, nullptr, nullptr, "de_CH", "de"},
      {"", nullptr, nullptr, nullptr, "dexyz", "de"},
      // A language without translations is skipped, not taken as English.
      {"", nullptr, "fr_FR.UTF-8", nullptr, "de_DE.UTF-8", "de"},
      // "c" and "posix" end the search; "c.utf-8" does not.
      {"", nullptr, "C", nullptr, "ja_JP.UTF-8", "en"},
      {"", nullptr, "POSIX", nullptr, "ja_JP.UTF-8", "en"},
      {"", nullptr, "C.UTF-8", nullptr, "ja_JP.UTF-8", "ja"},
      {"", nullptr, "en_US.UTF-8", nullptr, "ja_JP.UTF-8", "en"},
      // The order of the candidates.
      {"", "ja", "de_DE.UTF-8", nullptr, nullptr, "ja"},
      {"", nullptr, "de_DE.UTF-8", "ja_JP.UTF-8", nullptr, "de"},
      {"", nullptr, nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", "ja"},
      {"", nullptr, "", nullptr, "zh_CN.UTF-8", "zh"},
      // The -lang value comes first, in any case and with "_" or "-".
      {"en", "ja", nullptr, nullptr, nullptr, "en"},
      {"ZH_tw", nullptr, nullptr, nullptr, nullptr, "zh-TW"},
      {"zh-Hant-TW", nullptr, nullptr, nullptr, "de_DE.UTF-8", "zh-TW"},
      {"fr", "ja", nullptr, nullptr, nullptr, "ja"},
      {"fr", nullptr, nullptr, nullptr, nullptr, "en"},
      // Nothing set at all.
      {"", nullptr, nullptr, nullptr, nullptr, "en"},
  };
  for (const DetectCase& c : cases) {
    set("QEL_LANG", c.qelLang);
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", c.lcMessages);
    set("LANG", c.lang);
    EXPECT_EQ(detectLang(c.flag), c.want)
        << "flag=" << c.flag << " QEL_LANG=" << (c.qelLang ? c.qelLang : "-")
        << " LC_ALL=" << (c.lcAll ? c.lcAll : "-")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "-")
        << " LANG=" << (c.lang ? c.lang : "-");
  }
}

TEST_F(LangEnv, LShowsTranslationOfCatalogText) {
  setLanguage("zh");
  EXPECT_EQ(L("Connected to %s"), "已连接到 %s");
  setLanguage("zh-TW");
  EXPECT_EQ(L("\n[qel-host] session ended"), "\n[qel-host] 會話已結束");
  setLanguage("de");
  EXPECT_EQ(L("Connected to %s"), "Verbunden mit %s");
  setLanguage("ja");
  EXPECT_EQ(L("Connected to %s"), "%s に接続しました");
  EXPECT_EQ(language(), "ja");
}

TEST_F(LangEnv, LShowsEnglishInEnglish) {
  setLanguage("en");
  EXPECT_EQ(L("Connected to %s"), "Connected to %s");
  EXPECT_EQ(L("no such text"), "no such text");
}

TEST_F(LangEnv, LShowsEnglishWhenNoExactRow) {
  const char* misses[] = {
      " (retrying)",                   // passes through the lookup but has no row
      "Connected to %s ",              // one trailing space more than the key
      "Connected  to %s",              // one space more inside
      "[qel-host] session ended",      // the key starts with a newline
      "\n[qel-host] session ended\n",  // one newline more
  };
  for (const char* lang : {"zh", "zh-TW", "de", "ja"}) {
    setLanguage(lang);
    for (const char* text : misses) EXPECT_EQ(L(text), text) << lang;
  }
}

TEST_F(LangEnv, LShowsEnglishForLanguageWithoutTranslations) {
  setLanguage("fr");
  EXPECT_EQ(L("Connected to %s"), "Connected to %s");
}

TEST(LangTranslate, EmptyOrMissingTranslationShowsEnglish) {
  const Catalog cat = {
      {"hello", {{"zh", "你好"}, {"de", ""}}},
  };
  EXPECT_EQ(translate(cat, "zh", "hello"), "你好");
  EXPECT_EQ(translate(cat, "de", "hello"), "hello");
  EXPECT_EQ(translate(cat, "ja", "hello"), "hello");
  EXPECT_EQ(translate(cat, "zh", "hello "), "hello ");
  EXPECT_EQ(translate(cat, "zh", "bye"), "bye");
}

}  // namespace
}  // namespace qel
