/*
 * Serves the engine's local control API on a unix socket. listenControl builds a fixed route table
 * and wraps it in a BoundedServer, and each request is matched by path, then method, then bearer
 * token before its handler fills the answer. Handlers read host.eng and the saved session files.
 * Shutdown stops every session, removes the socket and engine files, and ends the process shortly
 * after answering.
 */
#include "machine/control_api.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "host/host.h"
#include "host/saved_session.h"
#include "host/session_names.h"
#include "machine/app_engine.h"
#include "machine/bounded_server.h"
#include "machine/daemon.h"
#include "machine/engine_state.h"
#include "proto/machine_records.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/text.h"
#include "version.h"

namespace qel {
namespace {

using Handler = std::function<void(const ServedRequest&, ServedAnswer&)>;

constexpr std::chrono::milliseconds kExitDelay{200};  // lets the shutdown answer get out

void writeJson(ServedAnswer& res, int status, const std::string& json) {
  res.status = status;
  res.contentType = "application/json";
  res.body = json + "\n";
}

// The plain-text error answer: the message and a line end.
void writeError(ServedAnswer& res, int status, const std::string& message) {
  res.status = status;
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.contentType = "text/plain; charset=utf-8";
  res.body = message + "\n";
}

// machineCode comes from the saved "_daemon" session; when that cannot be loaded the code is left
// empty instead of failing the status.
std::string statusJson(Host& host) {
  Result<SavedSession> daemon = loadSavedSession("_daemon");
  EngineStatus s;
  s.machineCode = daemon.ok() ? daemon->code : "";
  s.online = host.connected;
  s.pid = ::getpid();
  s.relay = host.relay;
  s.running = host.eng->running();
  s.started = host.eng->started;
  s.version = version();
  return encodeEngineStatus(s);
}

std::string sessionsJson(Host& host) {
  std::vector<EngineSession> sessions;
  Result<std::vector<std::string>> files = listDir(sessionDir());
  for (const std::string& file : files.valueOr({})) {
    if (!endsWith(file, ".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    if (startsWith(name, "_")) continue;  // the daemon's own
    Result<SavedSession> saved = loadSavedSession(name);
    if (!saved.ok()) continue;
    EngineSession s;
    s.name = name;
    s.code = saved->code;
    s.dir = saved->dir;
    s.relay = saved->relay;
    Result<FileInfo> info = fileInfo(joinPath(sessionDir(), file));
    if (info.ok()) s.modified = info->modified;
    // Sessions that host.eng reports alive get that pid and running set; the others keep the
    // defaults.
    if (std::optional<pid_t> pid = host.eng->alive(name)) {
      s.pid = *pid;
      s.running = true;
    }
    sessions.push_back(std::move(s));
  }
  // Newest file first; a file whose time could not be read counts as SystemTime::min() and sorts
  // last.
  std::sort(sessions.begin(), sessions.end(), [](const EngineSession& a, const EngineSession& b) {
    return a.modified.value_or(SystemTime::min()) > b.modified.value_or(SystemTime::min());
  });
  return encodeEngineSessions(sessions);
}

void startRoute(Host& host, const ServedRequest& req, ServedAnswer& res) {
  Result<StartBody> body = decodeStartBody(req.body);
  // A body that fails to decode and one with an empty dir both answer 400.
  if (!body.ok() || body->dir.empty()) return writeError(res, 400, "dir is required");
  OpResult started = startSession(host, {body->dir, body->name, body->group, body->mode});
  // The start result, or the failure text, exactly as the web console gets it.
  res.status = started.exitCode == 0 ? 200 : 422;
  res.contentType = "application/json";
  res.body = started.output;
}

void stopRoute(Host& host, const ServedRequest& req, ServedAnswer& res) {
  Result<std::string> name = decodeStopName(req.body);
  if (!name.ok() || name->empty()) return writeError(res, 400, "name is required");
  // A false from host.eng->stop becomes 404, with the name echoed in the message.
  if (!host.eng->stop(*name)) return writeError(res, 404, "this engine did not start session " + *name);
  writeJson(res, 200, encodeOneKey("stopped", *name));
}

void shutdownRoute(Host& host, const ServedRequest& req, ServedAnswer& res) {
  bool force = decodeShutdownForce(req.body);
  int running = host.eng->running();
  // Without force, running sessions block shutdown: 409 carries the running count and nothing is
  // stopped.
  if (running > 0 && !force) return writeJson(res, 409, encodeOneKey("running", int64_t{running}));
  // Sessions are stopped and the socket and engine files removed before answering; the process
  // itself ends on the thread below after kExitDelay.
  host.eng->stopAll();
  cleanupControl();
  writeJson(res, 200, encodeOneKey("stopping", true));
  std::thread([] {  // Ends the process once the answer is out.
    std::this_thread::sleep_for(kExitDelay);
    claimExit();
    exitProcess(0);
  }).detach();
}

}  // namespace

// Compares the token without stopping early: an optional "Bearer " prefix is dropped, a length
// mismatch returns false at once, and otherwise every byte's XOR is folded into diff.
bool authorized(const std::string& given, const std::string& token) {
  std::string_view presented = given;
  if (startsWith(presented, "Bearer ")) presented.remove_prefix(7);
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  return diff == 0;
}

Status listenControl(Host& host, const std::string& socketPath, const std::string& token) {
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };
  std::vector<Route> routes = {
      {"GET", "/status", [&host](const auto&, auto& res) { writeJson(res, 200, statusJson(host)); }},
      {"GET", "/sessions", [&host](const auto&, auto& res) { writeJson(res, 200, sessionsJson(host)); }},
      {"POST", "/session/start", [&host](const auto& req, auto& res) { startRoute(host, req, res); }},
      {"POST", "/session/stop", [&host](const auto& req, auto& res) { stopRoute(host, req, res); }},
      {"POST", "/shutdown", [&host](const auto& req, auto& res) { shutdownRoute(host, req, res); }},
  };
  // The lambda holds its own copies of the token and the route table, so they live as long as the
  // server that holds the lambda.
  auto route = [token, routes = std::move(routes)](const ServedRequest& req) {
    ServedAnswer res;
    // HEAD is GET without the body; a method no route could take is not understood.
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    // HEAD was turned into GET above and passes; a method such as TRACE answers 400 here, not 404
    // or 405.
    static const std::set<std::string> kRoutable = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (!kRoutable.count(method)) {
      writeError(res, 400, "bad request");
      return res;
    }
    auto known = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return req.path == r.path; });
    if (known == routes.end()) {
      writeError(res, 404, "404 page not found");
    } else if (method != known->method) {
      // The other methods of a known path answer 405, before any access check.
      res.headers.emplace_back("Allow", known->method);
      writeError(res, 405, "Method Not Allowed");
    } else if (!authorized(req.authorization, token)) {
      writeError(res, 401, "unauthorized");
    } else {
      known->handler(req, res);
    }
    return res;
  };
  // Sizes and times are bounded before the token is looked at: the socket is
  // the user's alone, but a stuck or broken client must not eat the engine.
  auto* server = new BoundedServer({}, std::move(route));  // Serves until the process ends.
  // listenUnix removes whatever stands at the socket path, so the other-engine check in
  // startControlAPI must come before this call.
  Status listening = server->listenUnix(socketPath);
  if (!listening.ok()) return listening;
  server->serveInBackground();
  return Status::Ok();
}

// True when anything answers HTTP there, whatever its status; otherEngine relies on it to tell a
// live engine from a stale pid.
bool controlAnswers(const std::string& socketPath) { return answersHttp(socketPath); }

}  // namespace qel
