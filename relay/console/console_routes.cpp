/*
 * Routes the web console's traffic. A bare "/console" is redirected, and paths under /console/
 * serve bundled page files with strict browser headers. Calls under /v1/console/ are matched first
 * by exact path and then by the session pattern that sessionCall parses, and each is handed to a
 * RelayService method. admitConsole runs before the body is read and sets how large that body may
 * be. Event and machine calls may come back as held calls, which HeldCalls answers later through
 * the responder; every other API answer is sent at once with nosniff.
 */
#include "console/console_routes.h"

#include <charconv>
#include <string>

#include "console/assets.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

// kSessionApi also starts with kApi, so isConsolePath covers session calls without naming them.
constexpr std::string_view kPage = "/console/";
constexpr std::string_view kApi = "/v1/console/";
constexpr std::string_view kSessionApi = "/v1/console/session/";

// The page runs only our own script and style, from our own origin, and
// cannot be framed: agent text that slips into markup still runs nothing.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Only page files get these headers; API answers get nosniff alone.
void pageHeaders(Answer& a) {
  a.headers.emplace_back("Content-Security-Policy", kPolicy);
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  a.headers.emplace_back("X-Frame-Options", "DENY");
  a.headers.emplace_back("Cache-Control", "no-cache");
}

// "/v1/console/session/<id>/<action>": the id and the action.
bool sessionCall(std::string_view path, int64_t& id, std::string& action) {
  // Example: "/v1/console/session/42/events" leaves rest "42/events", slash 2, id 42 and action
  // "events".
  if (!startsWith(path, kSessionApi)) return false;
  std::string_view rest = path.substr(kSessionApi.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  // The id must fill everything before the slash: "4x/status" stops early, while "+4", an
  // overflowing number, 0 and negatives are all refused.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + slash, id);
  if (ec != std::errc() || end != rest.data() + slash || id <= 0) return false;
  action = std::string(rest.substr(slash + 1));
  // A second slash, as in "42/a/b", is refused, and so is an empty action.
  return !action.empty() && action.find('/') == std::string::npos;
}

// Session actions answered to GET; "machine" is matched on its own, and any other action ends in
// 404.
bool readsOnly(const std::string& action) {
  return action == "events" || action == "status" || action == "audit" || action == "agents";
}
bool changes(const std::string& action) {
  return action == "input" || action == "answer" || action == "settings" || action == "stop" || action == "end" ||
         action == "rotate" || action == "revoke" || action == "revoke-agent";
}

// An empty Answer means the method matched, and callers go on only when the status is 200.
Answer refuseMethod(const Call& c, const char* method) {
  return c.method == method ? Answer{} : Answer{405, "method not allowed"};
}

}  // namespace

// "/consolex" is not a console path, because kPage ends in a slash.
bool isConsolePath(std::string_view path) {
  return path == "/console" || startsWith(path, kPage) || startsWith(path, kApi);
}

Admission admitConsole(RelayService& service, const Call& head) {
  const ServiceOptions& o = service.options();
  int64_t id = 0;
  std::string action;
  // Only a console upload gets the large limit, and checkConsole runs first, so a refused caller
  // is answered before any of the body is read.
  if (head.method == "POST" && sessionCall(head.path, id, action) && action == "input") {
    if (std::optional<Answer> refusal = service.checkConsole(head, id)) return {std::move(refusal)};
    // The limit is shown in whole MiB: 33554432 >> 20 gives 32, and any remainder is dropped.
    return {std::nullopt, o.maxBody, "the message and its files are too large (the limit is " +
                                         std::to_string(o.maxBody >> 20) + " MiB)"};
  }
  return {std::nullopt, o.maxSmallBody, "body too large"};
}

void serveConsole(RelayService& s, HeldCalls& held, Call c, std::shared_ptr<Responder> responder) {
  std::string_view path = c.path;
  if (path == "/console") {
    Answer a{308, "the console is at /console/"};
    // The relative Location resolves against "/console" to "/console/".
    a.headers.emplace_back("Location", "console/");
    return responder->send(std::move(a));
  }
  if (startsWith(path, kPage)) {
    if (c.method != "GET") return responder->send({405, "method not allowed"});
    std::string_view name = path.substr(kPage.size());
    // The folder itself serves index.html.
    const ConsoleAsset* asset = consoleAsset(name.empty() ? "index.html" : name);
    if (!asset) return responder->send({404, "not found"});
    Answer a{200, std::string(asset->body), std::string(asset->contentType)};
    pageHeaders(a);
    return responder->send(std::move(a));
  }
  Answer a;
  int64_t id = 0;
  std::string action;
  if (path == "/v1/console/signin") {
    a = refuseMethod(c, "POST");
    if (a.status == 200) a = s.consoleSignIn(c);
  } else if (path == "/v1/console/me") {
    a = refuseMethod(c, "GET");
    if (a.status == 200) a = s.consoleMe(c);
  } else if (path == "/v1/console/account/signin") {
    a = refuseMethod(c, "POST");
    if (a.status == 200) a = s.consoleAccountSignIn(c);
  } else if (path == "/v1/console/signout") {
    a = refuseMethod(c, "POST");
    if (a.status == 200) a = s.consoleSignOut(c);
  } else if (path == "/v1/console/account") {
    a = refuseMethod(c, "GET");
    if (a.status == 200) a = s.consoleAccount(c);
  } else if (sessionCall(path, id, action) && action == "machine") {
    if (c.method != "POST") return responder->send({405, "method not allowed"});
    RelayService::Started started = s.startMachineCall(c, id);
    // An answer means the call ended at once; otherwise the held call keeps the responder until it
    // is answered.
    if (started.answer) {
      started.answer->headers.emplace_back("X-Content-Type-Options", "nosniff");
      return responder->send(std::move(*started.answer));
    }
    return held.add(std::move(started.held), std::move(responder));
  } else if (sessionCall(path, id, action) && readsOnly(action)) {
    if (c.method != "GET") return responder->send({405, "method not allowed"});
    if (action == "events") {
      RelayService::Started started = s.startConsoleEvents(c, id);
      if (started.answer) return responder->send(std::move(*started.answer));
      return held.add(std::move(started.held), std::move(responder));
    }
    // readsOnly leaves only status, agents and audit here.
    a = action == "status"   ? s.consoleStatus(c, id)
        : action == "agents" ? s.consoleAgents(c, id)
                             : s.consoleAudit(c, id);
  } else if (sessionCall(path, id, action) && changes(action)) {
    a = refuseMethod(c, "POST");
    if (a.status == 200) a = s.consoleAct(c, id, action);
  } else {
    a = {404, "not found"};
  }
  // Every API answer, 404 and 405 included, reaches this line.
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  responder->send(std::move(a));
}

}  // namespace qel::relay
