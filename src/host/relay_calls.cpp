// The three ways to talk to the relay once connected: post an event, send a
// user event, send a reply. None is retried.
#include <cstdio>

#include "host/device_identity.h"
#include "host/host.h"
#include "support/language.h"
#include "sys/time_format.h"
#include "term/ui.h"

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
            "\033[1m" + L("continue ") + decoded->code + "\033[0m");
}

void Host::send(Response reply) {
  Result<HttpResponse> answer =
      http.send(sessionCall("POST", "/v1/host/reply", encodeResponse(std::move(reply))), 4096);
  if (!answer.ok()) {
    std::string line = logStamp() + " reply: " + answer.status().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace qel
