#include "sys/http_client.h"

#include <mutex>
#include <vector>

#include "sys/curl_lib.h"
#include "sys/text.h"

namespace qel {
namespace {

// The process-wide transport: a share handle that pools connections and DNS
// answers for every easy handle, with one lock per kind of shared data.
struct Transport {
  const CurlLib* lib = nullptr;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // Easy handles between calls: reusing one spares setting it up anew. Each
  // holds a socket pair of its own, so only a few are kept.
  std::mutex idleMu;
  std::vector<CURL*> idle;  // guarded by idleMu

  CURL* acquire() {
    {
      std::lock_guard lock(idleMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return lib->easy_init();
  }
  void release(CURL* h) {
    lib->easy_reset(h);
    std::lock_guard lock(idleMu);
    if (idle.size() < 4) idle.push_back(h);
    else lib->easy_cleanup(h);
  }
};

// Set at start-up, before any call; read by every call. Never destroyed:
// threads may still call while the process ends.
ProxyChooser& chooser() {
  static auto* c = new ProxyChooser;
  return *c;
}

// The transport, made on the first call: libcurl is loaded only then.
Result<Transport*> transport() {
  static const Result<Transport*> t = []() -> Result<Transport*> {
    Result<const CurlLib*> lib = curlLib();
    if (!lib.ok()) return lib.status();
    auto* tr = new Transport;  // Lives for the process; threads may use it until _exit.
    tr->lib = *lib;
    const CurlLib& c = **lib;
    tr->share = c.share_init();
    c.share_setopt(tr->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    c.share_setopt(tr->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    c.share_setopt(tr->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Transport*>(user)->locks[data].lock();
    });
    c.share_setopt(tr->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Transport*>(user)->locks[data].unlock();
    });
    c.share_setopt(tr->share, CURLSHOPT_USERDATA, tr);
    return tr;
  }();
  return t;
}

struct Sink {
  std::string* body;
  size_t max;
  bool full = false;
  HttpResponse* response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->max == 0) {
    sink->body->append(data, n);
    return n;
  }
  size_t room = sink->max - sink->body->size();
  sink->body->append(data, n < room ? n : room);
  if (n >= room) {
    sink->full = true;
    return 0;  // Stop reading: we have what we keep.
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if (startsWith(line, "HTTP/")) {
    // "HTTP/1.1 200 OK\r\n" -> "200 OK"; a new status line replaces the last one.
    size_t sp = line.find(' ');
    sink->response->statusText = sp == std::string_view::npos ? "" : trimSpace(line.substr(sp + 1));
  }
  return size * count;
}

// With a chooser installed it alone decides: libcurl would otherwise still
// let the environment's NO_PROXY send a request past the chosen proxy.
void applyProxy(const Transport& tr, CURL* curl, const std::string& url) {
  if (!chooser()) return;
  std::optional<std::string> proxy = chooser()(url);
  if (!proxy) return;
  tr.lib->easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
  tr.lib->easy_setopt(curl, CURLOPT_NOPROXY, "");
}

// The options every call shares: where, how long, which headers, the shared
// connections and the proxy choice. `headers` and `error` outlive the call.
void setCallOptions(const Transport& tr, CURL* curl, const std::string& url, long timeoutMs, curl_slist* headers,
                    char* error) {
  tr.lib->easy_setopt(curl, CURLOPT_SHARE, tr.share);
  tr.lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
  tr.lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  tr.lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  tr.lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  tr.lib->easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  tr.lib->easy_setopt(curl, CURLOPT_USERAGENT, "qel-host");
  tr.lib->easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  applyProxy(tr, curl, url);
}

}  // namespace

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (equalFold(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return h.second;
  return "";
}

std::string HttpRequest::path() const {
  size_t scheme = url.find("://");
  size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void setProxyChooser(ProxyChooser c) { chooser() = std::move(c); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, size_t maxBody) const {
  Result<Transport*> loaded = transport();
  if (!loaded.ok())
    return Status(Code::kUnavailable, request.method + " " + request.url + ": " + loaded.status().message());
  Transport& tr = **loaded;
  const CurlLib& c = *tr.lib;
  CURL* curl = tr.acquire();
  if (!curl) return Status(Code::kInternal, request.method + " " + request.url + ": cannot start a call");

  HttpResponse response;
  Sink sink{&response.body, maxBody, false, &response};
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = c.slist_append(headers, (name + ": " + value).c_str());
  headers = c.slist_append(headers, "Expect:");  // No 100-continue round trip for larger bodies.

  setCallOptions(tr, curl, request.url, static_cast<long>(timeout_.count()), headers, error);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  if (request.method == "GET") {
    c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = c.easy_perform(curl);
  long status = 0;
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  c.slist_free_all(headers);
  tr.release(curl);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    std::string why = error[0] ? error : c.easy_strerror(rc);
    return Status(Code::kUnavailable,
                  request.method + " " + request.url + ": " + why);
  }
  response.status = static_cast<int>(status);
  if (response.statusText.empty() || response.statusText == std::to_string(status))
    response.statusText = statusTextFor(response.status);
  return response;
}

namespace {

struct StreamState {
  const CurlLib* lib;
  CURL* curl;
  const HttpSink* sink;
  bool statusSent = false;
  bool stopped = false;

  bool sendStatus() {
    statusSent = true;
    long status = 0;
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return sink->onStatus(static_cast<int>(status));
  }
};

// The status goes out once the final header block has ended, so a body that
// stalls or breaks off is known to have begun.
size_t onStreamHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  size_t n = size * count;
  if (state->statusSent || trimSpace(std::string_view(data, n)) != "") return n;
  long status = 0;
  state->lib->easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // "100 Continue" and the like: more headers follow
  if (!state->sendStatus()) {
    state->stopped = true;
    return 0;
  }
  return n;
}

size_t onStreamBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  size_t n = size * count;
  if ((!state->statusSent && !state->sendStatus()) || !state->sink->onChunk(std::string_view(data, n))) {
    state->stopped = true;
    return 0;  // libcurl ends the transfer
  }
  return n;
}

}  // namespace

Status HttpClient::stream(const HttpRequest& request, const HttpSink& sink) const {
  Result<Transport*> loaded = transport();
  if (!loaded.ok()) return Status(Code::kUnavailable, "GET " + request.url + ": " + loaded.status().message());
  Transport& tr = **loaded;
  const CurlLib& c = *tr.lib;
  CURL* curl = tr.acquire();
  if (!curl) return Status(Code::kInternal, "GET " + request.url + ": cannot start a call");

  StreamState state{&c, curl, &sink};
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = c.slist_append(headers, (name + ": " + value).c_str());
  setCallOptions(tr, curl, request.url, static_cast<long>(timeout_.count()), headers, error);
  c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, onStreamBody);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  c.easy_setopt(curl, CURLOPT_HEADERFUNCTION, onStreamHeader);
  c.easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  c.easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy tunnel's answer is not the status

  CURLcode rc = c.easy_perform(curl);
  // An answer without headers (HTTP/0.9) has its status only now.
  if (rc == CURLE_OK && !state.statusSent && !state.sendStatus()) state.stopped = true;
  c.slist_free_all(headers);
  tr.release(curl);

  if (state.stopped) return Status(Code::kInternal, "GET " + request.url + ": stopped by the receiver");
  if (rc != CURLE_OK) {
    std::string why = error[0] ? error : c.easy_strerror(rc);
    return Status(Code::kUnavailable, "GET " + request.url + ": " + why);
  }
  return Status::Ok();
}

std::string statusTextFor(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},           {201, "Created"},         {202, "Accepted"},
      {204, "No Content"},   {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"},     {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},       {405, "Method Not Allowed"},
      {409, "Conflict"},     {410, "Gone"},            {413, "Request Entity Too Large"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

}  // namespace qel
