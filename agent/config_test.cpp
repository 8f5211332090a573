/*
 * Tests the agent configuration: parsing of the key=value text, writing the file with private
 * modes and reading it back, and the upward search for the nearest `.qel/config`, including that a
 * broken nearer file is reported rather than passed over.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include "temp_home.h"

namespace qel::agent {
namespace {

using qel::testing::TempHome;

TEST(AgentConfigText, ParsesLinesAndNamesWhatIsMissing) {
  struct Case {
    std::string text;
    std::string relay, code, token;  // expected; empty relay: an error naming `error`
    std::string error;
  };
  // The second case combines a comment, CRLF lines, spaces around '=', a trailing slash, an '='
  // inside a value and an unknown key.
  const Case cases[] = {
      {"relay=http://r/ack/qel\ncode=K7\ntoken=t1\n", "http://r/ack/qel", "K7", "t1", ""},
      {"# paired by qel join\r\nrelay = http://r/ \r\n\r\ntoken=a=b\r\nextra=1\r\n", "http://r", "", "a=b", ""},
      {"code=K7\ntoken=t1\n", "", "", "", "no relay="},
      {"relay=http://r\ncode=K7\n", "", "", "", "no token="},
      {"", "", "", "", "no relay="},
  };
  for (const Case& c : cases) {
    Result<AgentConfig> config = parseConfig(c.text);
    if (c.relay.empty()) {
      ASSERT_FALSE(config.ok()) << c.text;
      EXPECT_NE(config.status().message().find(c.error), std::string::npos) << config.status().message();
      continue;
    }
    ASSERT_TRUE(config.ok()) << c.text << ": " << config.status().message();
    EXPECT_EQ(config->relay, c.relay);
    EXPECT_EQ(config->code, c.code);
    EXPECT_EQ(config->token, c.token);
  }
}

TEST(AgentConfigFile, WrittenPrivateAndAtomicallyAndReadBack) {
  TempHome dir;
  ASSERT_TRUE(writeConfig(dir.path(), {"http://r", "K7", "secret"}).ok());
  EXPECT_EQ(dir.mode(".qel"), 0700);
  EXPECT_EQ(dir.mode(".qel/config"), 0600);
  // Writing leaves no temporary file behind.
  EXPECT_FALSE(dir.exists(".qel/config.tmp"));
  EXPECT_EQ(dir.read(".qel/config"), "relay=http://r\ncode=K7\ntoken=secret\n");

  // A second join replaces the pairing, and a file left readable by others is
  // made private again.
  ASSERT_EQ(::chmod(dir.path(".qel/config").c_str(), 0644), 0);
  // Writing again over a file with mode 0644 must bring it back to 0600 and replace its contents.
  ASSERT_TRUE(writeConfig(dir.path(), {"http://r", "K8", "other"}).ok());
  EXPECT_EQ(dir.mode(".qel/config"), 0600);
  Result<LocatedConfig> located = loadConfig(dir.path());
  ASSERT_TRUE(located.ok()) << located.status().message();
  EXPECT_EQ(located->config.token, "other");
  // The root is the folder that holds `.qel`, here the one that was passed in.
  EXPECT_EQ(located->root, dir.path());
}

TEST(AgentConfigLookup, TakesTheNearestFromTheCurrentFolderUpwards) {
  TempHome dir;
  ASSERT_TRUE(dir.makeDir("a/b/c"));
  ASSERT_TRUE(dir.write("a/.qel/config", "relay=http://outer\ntoken=o\n"));
  ASSERT_TRUE(dir.write("a/b/.qel/config", "relay=http://inner\ntoken=i\n"));

  struct Case {
    std::string from;
    std::string root;  // empty: none found
  };
  // "a/b/c/../.." is cleaned to "a" before the search, so the config in a/b is never seen.
  const Case cases[] = {
      {"a/b/c", "a/b"},
      {"a/b", "a/b"},
      {"a/b/c/../..", "a"},
      {"a", "a"},
      {"", ""},  // The temporary folder itself and everything above it hold none.
  };
  for (const Case& c : cases) {
    Result<std::string> root = findConfigRoot(dir.path(c.from));
    if (c.root.empty()) {
      ASSERT_FALSE(root.ok()) << c.from;
      EXPECT_EQ(root.status().code(), Code::kNotFound);
      continue;
    }
    ASSERT_TRUE(root.ok()) << c.from << ": " << root.status().message();
    EXPECT_EQ(*root, dir.path(c.root)) << c.from;
  }

  // A broken file is reported with its path, not skipped for one further up.
  ASSERT_TRUE(dir.write("a/b/.qel/config", "token=i\n"));
  // The nearer a/b config now has no relay line, so loading fails with its path rather than
  // falling back to the config in a.
  Result<LocatedConfig> located = loadConfig(dir.path("a/b/c"));
  ASSERT_FALSE(located.ok());
  EXPECT_NE(located.status().message().find(dir.path("a/b/.qel/config")), std::string::npos)
      << located.status().message();
}

}  // namespace
}  // namespace qel::agent
