/*
 * Tests that ReceivedRequests names each arrived id until an answered poll confirms it, that a
 * repeat is refused yet named again, that an empty id is accepted but never named, and that ids
 * are percent-encoded in the query.
 */
#include "host/received_requests.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// The query after "?poller=<id>&": what the poll names.
std::string namedPart(const ReceivedRequests& r) {
  // The first '&' follows the poller id, which is hex only, so the cut always lands right after
  // it.
  std::string q = r.pollQuery();
  return q.substr(q.find('&') + 1);
}

TEST(ReceivedRequests, NamesWhatArrivedUntilARelayAnswerConfirmsIt) {
  ReceivedRequests r;
  EXPECT_EQ(namedPart(r), "received=") << "a poll names nothing, but says it can";
  std::string query = r.pollQuery();
  ASSERT_EQ(query.rfind("?poller=", 0), 0u);
  // "?poller=" is 8 characters and the test expects 16 hex digits after it, so '&' sits at index
  // 24.
  EXPECT_EQ(query.find('&'), 8u + 16u) << "sixteen hex digits: " << query;
  EXPECT_NE(ReceivedRequests().pollQuery(), query) << "each process polls under an id of its own";

  EXPECT_TRUE(r.arrived("q1"));
  // Takes the snapshot the loop takes before a poll, so q2, which arrives afterwards, is not
  // confirmed along with it.
  size_t named = r.named();  // the poll that names q1 is cut off: q1 stays named
  EXPECT_TRUE(r.arrived("q2"));
  EXPECT_EQ(namedPart(r), "received=q1,q2");
  r.confirmed(named);  // a later poll naming q1 was answered
  EXPECT_EQ(namedPart(r), "received=q2");
  r.confirmed(r.named());
  EXPECT_EQ(namedPart(r), "received=");
}

TEST(ReceivedRequests, ARequestThatComesAgainDoesNotRunAgainButIsNamedAgain) {
  ReceivedRequests r;
  EXPECT_TRUE(r.arrived("q1"));
  r.confirmed(r.named());
  EXPECT_FALSE(r.arrived("q1")) << "sent again by a relay that did not hear of it";
  EXPECT_EQ(namedPart(r), "received=q1") << "so that the relay stops sending it";
  EXPECT_TRUE(r.arrived("")) << "a request without an id has nothing to recognise it by";
  EXPECT_EQ(namedPart(r), "received=q1");
  EXPECT_TRUE(r.arrived("a,b&c=d"));
  // ',' '&' and '=' come out as %2C, %26 and %3D.
  EXPECT_EQ(namedPart(r), "received=q1,a%2Cb%26c%3Dd") << "an odd id cannot break the query";
}

}  // namespace
}  // namespace qel
