/*
 * Pins the exact text an agent reads for a reply, separators included, and the mapping of exit
 * codes.
 */
#include "agent/reply_text.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

TEST(ReplyText, OutputThenImagesThenSteersThenBackgroundNotes) {
  Response r;
  r.output = "a.png (3 bytes)";
  EXPECT_EQ(replyText(r), "a.png (3 bytes)\n");  // Ends with a line break, so the prompt does not run on.
  // An empty reply gives an empty text, not a lone line break.
  EXPECT_EQ(replyText(Response{}), "");

  r.steer = {"stop and use tabs", "also run the tests"};
  // This note has an inner line break but no final one, so a line break is added after "built".
  r.bgDone = {"pid 7 exited 0, log /l/x.log\nbuilt"};
  EXPECT_EQ(replyText(r, {"/w/.qel/images/a.png"}),
            "a.png (3 bytes)\n"
            "image: /w/.qel/images/a.png\n"
            "\n"
            "[STEER] the user sent 2 messages while you worked, oldest first; read them before you go on:\n"
            "=== [USER MESSAGE] ===\nstop and use tabs\n=== [END USER MESSAGE] ===\n"
            "=== [USER MESSAGE] ===\nalso run the tests\n=== [END USER MESSAGE] ===\n"
            "\n"
            "[BG DONE] pid 7 exited 0, log /l/x.log\nbuilt\n");

  Response quiet;
  quiet.steer = {"hi"};
  // With no output there is no blank line before the steer, and a single message gets the singular
  // header.
  EXPECT_EQ(replyText(quiet),
            "[STEER] the user sent a message while you worked; read it before you go on:\n"
            "=== [USER MESSAGE] ===\nhi\n=== [END USER MESSAGE] ===\n");
}

TEST(ReplyText, ExitCodesOutsideAByteBecomeOne) {
  EXPECT_EQ(processExitCode(0), 0);
  EXPECT_EQ(processExitCode(126), 126);
  EXPECT_EQ(processExitCode(143), 143);
  EXPECT_EQ(processExitCode(-1), 1);
  EXPECT_EQ(processExitCode(256), 1);
}

}  // namespace
}  // namespace qel::agent
