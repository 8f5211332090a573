#include "agent/request_run.h"

#include <algorithm>
#include <thread>

#include "agent/agent_calls.h"
#include "agent/images.h"
#include "agent/reply_text.h"
#include "sys/console.h"
#include "sys/files.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The longest one poll is held by the relay.
constexpr auto kPollHold = 25s;
// Kept back from the limit to ask the relay whether the host is there at all.
constexpr auto kStatusReserve = 2s;
// The acknowledgement of a reply is a courtesy: unacknowledged, the relay
// drops the reply a while after its delivery all the same.
constexpr auto kAckLimit = 5s;

int fail(const std::string& message) {
  writeStderr("qel: " + message + "\n");
  return 1;
}

// The error once the limit has passed: says whether the host is connected, when
// the relay can tell in the time kept back for it.
std::string noReply(const AgentCalls& calls, const std::string& id, std::chrono::seconds limit) {
  std::string text = "no reply from the host within " + std::to_string(limit.count()) + " s (request " + id +
                     " may still be queued or running; its output will not be shown)";
  Result<AgentStatus> status = calls.status(kStatusReserve);
  if (status.ok() && !status->hostOnline)
    text += "; qel-host is not connected to the relay: ask the user to start it in the project folder";
  return text;
}

// Writes the reply for the agent (its images stored first); the exit code.
int printReply(const Response& reply, const LocatedConfig& located) {
  std::vector<std::string> images;
  if (!reply.files.empty()) {
    Result<std::vector<std::string>> paths = storeImages(joinPath(stateFolder(located.root), "images"), reply.files);
    if (!paths.ok()) {
      writeStdout(replyText(reply));
      return fail("cannot store the images: " + paths.status().message());
    }
    images = *paths;
  }
  writeStdout(replyText(reply, images));
  return processExitCode(reply.exitCode);
}

}  // namespace

Result<std::string> submitUntil(const AgentCalls& calls, const Request& request, Clock::time_point deadline) {
  auto backoff = milliseconds(200);
  for (;;) {
    Result<std::string> id = calls.submit(request);
    if (id.ok() || id.status().code() != Code::kUnavailable || Clock::now() + backoff >= deadline) return id;
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, milliseconds(2s));
  }
}

Awaited awaitReplyUntil(const AgentCalls& calls, const std::string& id, Clock::time_point deadline, bool verbose) {
  auto backoff = milliseconds(1s);
  for (;;) {
    auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining <= 0ms) return {};
    auto hold = std::min(kPollHold, std::chrono::duration_cast<std::chrono::seconds>(remaining));
    Result<std::optional<Response>> reply = calls.awaitReply(id, hold, remaining);
    if (reply.ok()) {
      if (*reply) return {std::move(*reply), Status::Ok()};
      backoff = 1s;
      continue;
    }
    if (reply.status().code() != Code::kUnavailable) return {std::nullopt, reply.status()};
    // The relay is restarting or briefly overloaded: the request waits there.
    if (verbose) writeStderr("qel: " + reply.status().message() + "; trying again\n");
    std::this_thread::sleep_for(std::min(backoff, remaining));
    backoff = std::min(backoff * 2, milliseconds(5s));
  }
}

int runRequest(const Invocation& invocation, const LocatedConfig& located) {
  auto deadline = Clock::now() + invocation.limit;
  AgentCalls calls(located.config.relay, located.config.token);
  Result<std::string> id = submitUntil(calls, invocation.request, deadline);
  if (!id.ok()) return fail(id.status().message());

  auto pollEnd = invocation.limit > 2 * kStatusReserve ? deadline - kStatusReserve : deadline;
  if (invocation.verbose)
    writeStderr("qel: request " + *id + " queued; waiting up to " + std::to_string(invocation.limit.count()) +
                " s for the reply\n");
  Awaited awaited = awaitReplyUntil(calls, *id, pollEnd, invocation.verbose);
  if (!awaited.refusal.ok()) return fail(awaited.refusal.message());
  if (!awaited.reply) return fail(noReply(calls, *id, invocation.limit));
  const Response& reply = *awaited.reply;
  int exitCode = printReply(reply, located);
  (void)calls.acknowledge(*id, kAckLimit);
  return exitCode;
}

}  // namespace qel::agent
