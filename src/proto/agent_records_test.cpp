/*
 * Checks the agent-side codecs: a submitted request drops its id but keeps every other field in
 * order, and each answer from the relay decodes or fails as expected.
 */
#include "proto/agent_records.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(AgentRequestCodec, LeavesTheIdToTheRelayAndKeepsTheRestInOrder) {
  Request r;
  r.id = "ignored";
  r.op = "bash";
  r.args = {"-bg"};
  r.stdinText = "ls\n";
  r.timeout = 315;
  // The order op, args, stdin, timeout is fixed, so the whole body is compared as one string.
  EXPECT_EQ(encodeAgentRequest(r), R"({"op":"bash","args":["-bg"],"stdin":"ls\n","timeout":315})");
  r.stdinText = "bad\xff";  // Invalid UTF-8 is written as U+FFFD, as in every body.
  EXPECT_NE(encodeAgentRequest(r).find("bad\xEF\xBF\xBD"), std::string::npos);

  Result<Request> back = decodeRequest(encodeAgentRequest(r));
  ASSERT_TRUE(back.ok());
  // The body still decodes as a Request, with the id left empty.
  EXPECT_EQ(back->id, "");
  EXPECT_EQ(back->op, "bash");
}

TEST(AgentAnswersCodec, ReadTheRelaysAnswersAndRejectEmptyCredentials) {
  EXPECT_EQ(encodeJoinBody("K7"), R"({"code":"K7"})");

  // A key spelled with other capitals is still accepted as agent_token here, and an unknown field
  // is ignored.
  Result<JoinAnswer> joined = decodeJoinAnswer(R"({"Agent_Token":"tok","code":"K7","extra":1})");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->agentToken, "tok");
  EXPECT_EQ(joined->code, "K7");
  EXPECT_FALSE(decodeJoinAnswer(R"({"code":"K7"})").ok());
  EXPECT_FALSE(decodeJoinAnswer("not json").ok());

  Result<std::string> id = decodeSubmitAnswer(R"({"id":"r-1"})");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "r-1");
  EXPECT_FALSE(decodeSubmitAnswer(R"({"id":""})").ok());
  // An id given as a number is refused just like an empty one.
  EXPECT_FALSE(decodeSubmitAnswer(R"({"id":7})").ok());

  Result<AgentStatus> status = decodeAgentStatus(R"({"code":"K7","host_online":true,"joined":true})");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, "K7");
  EXPECT_TRUE(status->hostOnline);
  EXPECT_FALSE(decodeAgentStatus(R"({"host_online":"yes"})").ok());
}

}  // namespace
}  // namespace qel
