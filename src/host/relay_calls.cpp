// The three ways to talk to the relay once connected: post an event, send a
// user event, send a reply. Events go once; a reply is what the agent waits
// for (a command's output cannot be had again), so it rides out an outage.
#include <cstdio>
#include <thread>

#include "host/device_identity.h"
#include "host/host.h"
#include "host/reply_retry.h"
#include "support/language.h"
#include "sys/time_format.h"
#include "term/ui.h"
#include "term/visible.h"

namespace qel {

HttpRequest Host::sessionCall(const std::string& method, const std::string& path, std::string body) const {
  HttpRequest req;
  req.method = method;
  req.url = relay + path;
  req.body = std::move(body);
  req.setHeader("Authorization", "Bearer " + token);
  if (!req.body.empty()) req.setHeader("Content-Type", "application/json");
  (void)signDevice(req);  // Without an identity the call goes out unsigned.
  return req;
}

void Host::post(const Fields& event) {
  (void)http.send(sessionCall("POST", "/v1/host/event", encodeFields(event)), 4096);
}

void Host::event(const std::string& source, const std::string& text) {
  Result<HttpResponse> answer =
      http.send(sessionCall("POST", "/v1/host/event", encodeFields({{"kind", "user"}, {"source", source}, {"text", text}})));
  if (!answer.ok()) return;
  Result<EventAnswer> decoded = decodeEventAnswer(answer->body);
  if (!decoded.ok() || !decoded->agentOnline.has_value() || *decoded->agentOnline) return;
  ui->print("\033[33m\u23FA \033[0m" +
            L("The cloud agent is not connected; your message will be delivered when it returns. On the agent side "
              "send: ") +
            "\033[1m" + L("continue ") + visible(decoded->code) + "\033[0m");
}

namespace {

void logReply(const std::string& text) {
  std::string line = logStamp() + " reply: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Host::send(Response reply) {
  const std::string body = encodeResponse(std::move(reply));
  const auto first = std::chrono::steady_clock::now();
  ReplyBackoff backoff(replyPatience);
  for (int attempt = 1;; ++attempt) {
    // Signed anew each time: the relay takes a device signature once.
    Result<HttpResponse> answer = http.send(sessionCall("POST", "/v1/host/reply", body), 4096);
    ReplyFate fate = replyFate(answer.ok() ? answer->status : 0);
    if (fate == ReplyFate::kDelivered) return;
    std::string problem = answer.ok() ? answer->statusText : answer.status().message();
    if (fate == ReplyFate::kRefused) return logReply(problem);
    std::optional<std::chrono::seconds> wait = backoff.next(std::chrono::steady_clock::now() - first);
    if (!wait) return logReply(problem + (attempt > 1 ? " (given up; the reply is lost)" : ""));
    if (attempt == 1) logReply(problem + " (retrying)");
    std::this_thread::sleep_for(*wait);
  }
}

}  // namespace qel
