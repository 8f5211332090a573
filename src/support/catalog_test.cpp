/*
 * Checks the catalog against the texts callers use and against the rules its rows promise. A fixed
 * key list is compared with the catalog in both directions, and every row must carry the four
 * language codes with non-empty translations. verbs() and the edge-space helpers extract what each
 * translation must keep from its English text, a list of commands and flags must survive
 * translation, and a few rows are pinned word for word. Every test reads the same catalog()
 * instance, so the tests can run in any order.
 */
#include "support/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sys/text.h"

namespace qel {
namespace {

// The codes every row must have; EveryRowHasAllFourLanguages compares both the count and each name
// against this list.
const std::vector<std::string> kLanguages = {"zh", "zh-TW", "de", "ja"};

// The English texts the callers write, in catalog order. The lookup is exact,
// so a key that drifts by one character silently shows English everywhere.
const std::vector<std::string> kKeys = {
      "Could not reach the relay to resume: ",
      "Saved session %s has expired; starting a new one.",
      "the agent can continue where it left off, no new pairing code needed",
      "not joined yet; send this to the agent:",
      "new session: qel-host -new · end this one: /end",
      "resumed session",
      "new session",
      "Send this to the agent:",
      "Or with qel installed:",
      "[qel-host] the relay refused a new session: %s\n",
      "\n[qel-host] detached. The session is kept; run qel-host again to resume it (-new for a new one).",
      "\n[qel-host] session ended",
      "Relay unreachable, reconnecting… (",
      "Reconnected",
      "Relay returned ",
      ", reconnecting…",
      "[qel-host] the session was ended (in the web console, by the agent, or by plan limits). Run qel-host again for a new one.",
      "from the web console",
      "sent to the agent as a steer",
      "Interrupted",
      " · told the agent to stop and wait",
      "Not delivered: the agent's message queue is full; try again shortly",
      "Press ctrl+c again to detach (run qel-host again to resume; /end ends the session)",
      "The cloud agent is not connected; your message will be delivered when it returns. On the agent side send: ",
      "continue ",
      "usage: /feedback <your request or problem>",
      "Thanks, feedback sent. You can follow its status under Feedback in the web console.",
      "Feedback could not be sent, please try again later.",
      "Permissions (",
      " — or answer in the web console",
      "no saved sessions",
      "no saved sessions in this folder",
      "(%d session(s) of other folders: qel-host -list -all)\n",
      "[qel-host] -daemon needs your account key: qel-host -daemon -key <key from the web console>",
      "[qel-host] daemon for %s is online: open the web console to browse this machine and start sessions.\n",
      "qel-host %s is available (you have %s). Update: curl -fsSL %s/install.sh | sh",
      "Updating qel-host %s → %s …",
      "The update could not be verified and was skipped.",
      "the cloud agent is not connected right now. On the agent side send: ",
      " (or start a new session: qel-host -new)",
      "Connected to %s",
      "account: %s",
      "web console: %s",
      "shown on a terminal only",
      "none (started without -key: it will NOT show in your web account)",
      "cannot reach the relay: %v",
      "relay reachable (HTTP %d, %d ms)",
      "latest qel-host version: %s (yours: %s)",
      "no account key: sessions will not appear in a web account (use -key <key from the web console>)",
      "could not check the key: %v",
      "account key accepted: %s",
      "account key rejected: %s",
      "Updated; restarting.",
};

// The formatting verbs of a text in order: %s, %d, %v, %q with any flags or
// width (%-12s), and %% for a literal percent sign.
std::vector<std::string> verbs(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // j skips flags and width, and the character after them, whatever it is, ends the verb. For
    // "%-12s", j passes -, 1 and 2 and then takes s; "%%" yields "%%", so a literal percent sign
    // is never read as the start of a second verb.
    size_t j = i + 1;
    while (j < s.size() && (s[j] == '-' || (s[j] >= '0' && s[j] <= '9'))) ++j;
    // A % at the very end has no verb letter, so it is recorded as "%" on its own.
    if (j < s.size()) ++j;
    out.emplace_back(s.substr(i, j - i));
    // Resumes after the verb: the loop's ++i lands on the first character past it.
    i = j - 1;
  }
  return out;
}

// Only these four ASCII characters count; full-width punctuation and multi-byte spaces inside
// translations are not treated as edge space.
bool isEdgeSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Returns the run of edge space at the start: "\n[qel-host] session ended" gives "\n".
std::string leadingSpace(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isEdgeSpace(s[n])) ++n;
  return std::string(s.substr(0, n));
}

// Walks back from the end: "continue " gives " ". For a text made only of spaces, both helpers
// return the whole text.
std::string trailingSpace(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isEdgeSpace(s[n - 1])) --n;
  return std::string(s.substr(n));
}

TEST(Catalog, HoldsExactlyTheListedTexts) {
  const Catalog& cat = catalog();
  // Both counts are fixed at 53, so adding a text means changing the catalog rows, kKeys and these
  // two numbers together.
  EXPECT_EQ(cat.size(), 53u);
  EXPECT_EQ(kKeys.size(), 53u);
  // The two loops cover both directions: a key callers use that the catalog lacks, and a catalog
  // entry that no caller lists.
  for (const std::string& key : kKeys) EXPECT_EQ(cat.count(key), 1u) << quote(key);
  for (const auto& [english, row] : cat) {
    EXPECT_NE(std::find(kKeys.begin(), kKeys.end(), english), kKeys.end()) << quote(english);
  }
}

TEST(Catalog, EveryRowHasAllFourLanguages) {
  for (const auto& [english, row] : catalog()) {
    EXPECT_EQ(row.size(), kLanguages.size()) << quote(english);
    for (const std::string& lang : kLanguages) {
      auto it = row.find(lang);
      // ASSERT ends the test at the first missing language, because the checks that follow would
      // dereference the end iterator.
      ASSERT_NE(it, row.end()) << lang << " missing for " << quote(english);
      EXPECT_FALSE(it->second.empty()) << lang << " empty for " << quote(english);
      EXPECT_TRUE(validUtf8(it->second)) << lang << " for " << quote(english);
    }
  }
}

TEST(Catalog, TranslationsKeepVerbsInOrder) {
  for (const auto& [english, row] : catalog()) {
    for (const auto& [lang, text] : row) {
      // Comparing whole vectors checks number, order and spelling at once: a translation that
      // swaps %s and %d, or drops one, fails here.
      EXPECT_EQ(verbs(text), verbs(english)) << lang << ": " << quote(text);
    }
  }
}

TEST(Catalog, TranslationsKeepLeadingAndTrailingWhiteSpace) {
  for (const auto& [english, row] : catalog()) {
    for (const auto& [lang, text] : row) {
      // Edge space is compared exactly, so "\n" cannot become " ", and a trailing space that joins
      // a fragment to the next text must stay.
      EXPECT_EQ(leadingSpace(text), leadingSpace(english)) << lang << ": " << quote(text);
      EXPECT_EQ(trailingSpace(text), trailingSpace(english)) << lang << ": " << quote(text);
    }
  }
}

// Product names, commands and flags are typed by the user as they are, so they
// stay unchanged inside every translation.
TEST(Catalog, TranslationsKeepCommandsAndFlags) {
  const std::vector<std::string> literal = {
      "[qel-host]", "qel-host -new", "qel-host -list -all", "qel-host -daemon -key", "-key <",
      "/end",       "/feedback",     "curl -fsSL",          "/install.sh | sh",      "ctrl+c",
      "-new",       "-daemon",       "HTTP",                "qel-host"};
  for (const auto& [english, row] : catalog()) {
    for (const std::string& word : literal) {
      // A literal is required only of rows whose English text contains it; "HTTP", for instance,
      // binds only the "relay reachable" row.
      if (english.find(word) == std::string::npos) continue;
      for (const auto& [lang, text] : row) {
        EXPECT_NE(text.find(word), std::string::npos)
            << lang << " lost " << word << ": " << quote(text);
      }
    }
  }
}

// Pins a few rows verbatim, so any wording change in any language is caught, not only a broken
// verb or space.
TEST(Catalog, GivenRowsAreExact) {
  struct Given {
    std::string english, zh, zhTW, de, ja;
  };
  const Given given[] = {
      {"Saved session %s has expired; starting a new one.", "已保存的会话 %s 已失效，将新建会话。",
       "已儲存的會話 %s 已失效，將建立新會話。",
       "Die gespeicherte Sitzung %s ist abgelaufen; es wird eine neue gestartet.",
       "保存済みのセッション %s は無効になったため、新しく開始します。"},
      {"(%d session(s) of other folders: qel-host -list -all)\n",
       "（其他目录还有 %d 个会话：qel-host -list -all）\n",
       "（其他目錄還有 %d 個會話：qel-host -list -all）\n",
       "(%d Sitzung(en) in anderen Ordnern: qel-host -list -all)\n",
       "（他のフォルダーに %d 件のセッション: qel-host -list -all）\n"},
      {"\n[qel-host] session ended", "\n[qel-host] 会话已结束", "\n[qel-host] 會話已結束",
       "\n[qel-host] Sitzung beendet", "\n[qel-host] セッションを終了しました"},
      {"Relay unreachable, reconnecting… (", "无法连接中继，正在重连…（",
       "無法連線中繼，正在重新連線…（", "Relay nicht erreichbar, Verbindung wird neu aufgebaut… (",
       "リレーに接続できません。再接続中…（"},
      {"Connected to %s", "已连接到 %s", "已連線到 %s", "Verbunden mit %s", "%s に接続しました"},
  };
  for (const Given& g : given) {
    auto it = catalog().find(g.english);
    ASSERT_NE(it, catalog().end()) << quote(g.english);
    const auto& row = it->second;
    // at() throws std::out_of_range if a language is missing, which fails this test as well;
    // EveryRowHasAllFourLanguages names that case more plainly.
    EXPECT_EQ(row.at("zh"), g.zh);
    EXPECT_EQ(row.at("zh-TW"), g.zhTW);
    EXPECT_EQ(row.at("de"), g.de);
    EXPECT_EQ(row.at("ja"), g.ja);
  }
}

}  // namespace
}  // namespace qel
