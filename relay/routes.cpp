#include "routes.h"

#include <string_view>

#include "console/console_routes.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

enum class Body { kNone, kSmall, kLargeForAgent, kLargeForHost };

struct Route {
  std::string_view method;
  std::string_view path;  // ending in '/': a prefix followed by one plain segment
  Body body;
};

constexpr Route kRoutes[] = {
    {"POST", "/v1/host/register", Body::kSmall},  {"POST", "/v1/host/resume", Body::kSmall},
    {"GET", "/v1/host/next", Body::kNone},        {"POST", "/v1/host/reply", Body::kLargeForHost},
    {"POST", "/v1/host/event", Body::kSmall},     {"POST", "/v1/host/feedback", Body::kSmall},
    {"POST", "/v1/host/close", Body::kSmall},     {"GET", "/v1/host/whoami", Body::kNone},
    {"POST", "/v1/agent/join", Body::kSmall},     {"POST", "/v1/agent/request", Body::kLargeForAgent},
    {"GET", "/v1/agent/events", Body::kNone},     {"GET", "/v1/agent/status", Body::kNone},
    {"GET", "/v1/agent/reply/", Body::kNone},     {"DELETE", "/v1/agent/reply/", Body::kNone},
    {"GET", "/join/", Body::kNone},
    {"GET", "/healthz", Body::kNone},             {"GET", "/version.json", Body::kNone},
    {"GET", "/dl/", Body::kNone},                 {"GET", "/install.sh", Body::kNone},
};

// The segment after a prefix route, or nullopt when `path` is not under it.
std::optional<std::string> segmentAfter(std::string_view path, std::string_view prefix) {
  if (!startsWith(path, prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

bool matches(const Route& r, std::string_view path) {
  return r.path.back() == '/' ? segmentAfter(path, r.path).has_value() : path == r.path;
}

// The route of a call; `wrongMethod` when only another method has it.
const Route* find(const Call& c, bool& wrongMethod) {
  wrongMethod = false;
  for (const Route& r : kRoutes) {
    if (!matches(r, c.path)) continue;
    if (r.method == c.method) return &r;
    wrongMethod = true;
  }
  return nullptr;
}

Answer notFound(bool wrongMethod) {
  return wrongMethod ? Answer{405, "method not allowed"} : Answer{404, "not found"};
}

std::string tooLargeText(size_t limit) {
  return "body too large (the limit is " + std::to_string(limit / 1024) + " KiB)";
}

}  // namespace

Admission Routes::admit(const Call& head) {
  if (isConsolePath(head.path)) return admitConsole(service_, head);
  bool wrongMethod = false;
  const Route* r = find(head, wrongMethod);
  if (!r) return {notFound(wrongMethod)};
  const ServiceOptions& o = service_.options();
  // A large body is read only for a caller with a credential: a stranger's
  // bytes are never held beyond the small limit.
  if (r->body == Body::kLargeForAgent || r->body == Body::kLargeForHost) {
    if (std::optional<Answer> refusal = service_.checkBearer(head, r->body == Body::kLargeForHost))
      return {std::move(refusal)};
    return {std::nullopt, o.maxBody, tooLargeText(o.maxBody)};
  }
  return {std::nullopt, o.maxSmallBody, tooLargeText(o.maxSmallBody)};
}

void Routes::serve(Call c, std::shared_ptr<Responder> responder) {
  if (isConsolePath(c.path)) return serveConsole(service_, held_, std::move(c), std::move(responder));
  bool wrongMethod = false;
  const Route* r = find(c, wrongMethod);
  if (!r) return responder->send(notFound(wrongMethod));
  RelayService& s = service_;
  std::string_view path = r->path;
  auto hold = [&](RelayService::Started started) {
    if (started.answer) return responder->send(std::move(*started.answer));
    held_.add(std::move(started.held), std::move(responder));
  };
  if (path == "/v1/host/next") return hold(s.startNext(c));
  if (path == "/v1/agent/events") return hold(s.startAgentEvents(c));
  if (path == "/v1/agent/reply/" && c.method == "GET") return hold(s.startAgentReply(c, *segmentAfter(c.path, path)));

  Answer a;
  if (path == "/v1/host/register") a = s.registerHost(c);
  else if (path == "/v1/host/resume") a = s.resume(c);
  else if (path == "/v1/host/reply") a = s.reply(c);
  else if (path == "/v1/host/event") a = s.event(c);
  else if (path == "/v1/host/feedback") a = s.feedback(c);
  else if (path == "/v1/host/close") a = s.close(c);
  else if (path == "/v1/host/whoami") a = s.whoami(c);
  else if (path == "/v1/agent/join") a = s.agentJoin(c);
  else if (path == "/v1/agent/request") a = s.agentSubmit(c);
  else if (path == "/v1/agent/status") a = s.agentStatus(c);
  else if (path == "/v1/agent/reply/") a = s.agentAck(c, *segmentAfter(c.path, path));
  else if (path == "/join/") a = s.joinScript(c, *segmentAfter(c.path, path));
  else if (path == "/healthz") a = s.health();
  else if (path == "/version.json") a = s.versionJson();
  else if (path == "/dl/") a = s.download(*segmentAfter(c.path, path));
  else if (path == "/install.sh") a = s.installScript();
  responder->send(std::move(a));
}

}  // namespace qel::relay
