#include "pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>

namespace qel::relay {

namespace {

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the passwords sit in `url`, as {start, length}, in order.
std::vector<std::pair<size_t, size_t>> passwordSpans(const std::string& url) {
  std::vector<std::pair<size_t, size_t>> spans;
  // postgresql://user:password@host/db: the password sits between the user
  // part's first ':' and the last '@' before the path.
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      size_t colon = authority.find(':');
      if (colon != std::string::npos && colon < at) spans.emplace_back(start + colon + 1, at - colon - 1);
    }
  }
  // password=… (or the client key's sslpassword=…) in the query or in a
  // key=value connection string; libpq decodes %XX in a query's keys too.
  for (size_t key = 0; key < url.size(); ++key) {
    if (key > 0 && url[key - 1] != '?' && url[key - 1] != '&' && url[key - 1] != ' ') continue;
    size_t eq = url.find('=', key), end = url.find_first_of("& ", key);
    if (eq == std::string::npos || eq > end) continue;
    std::string name = percentDecoded(url.substr(key, eq - key));
    if (name != "password" && name != "sslpassword") continue;
    spans.emplace_back(eq + 1, (end == std::string::npos ? url.size() : end) - eq - 1);
  }
  return spans;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
}

}  // namespace

std::string redactDatabaseUrl(const std::string& url) {
  std::string out = url;
  std::vector<std::pair<size_t, size_t>> spans = passwordSpans(url);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second, "***");
  return out;
}

std::string redactDatabaseText(std::string text, const std::string& url) {
  replaceAll(text, url, redactDatabaseUrl(url));
  for (auto [start, length] : passwordSpans(url)) replaceAll(text, url.substr(start, length), "***");
  return text;
}

PgRows::PgRows(pg_result* result) : result_(result) {}
PgRows::~PgRows() { PQclear(result_); }
PgRows::PgRows(PgRows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
int PgRows::size() const { return result_ ? PQntuples(result_) : 0; }
std::optional<std::string> PgRows::get(int row, int col) const {
  if (!result_ || row >= PQntuples(result_) || col >= PQnfields(result_) || PQgetisnull(result_, row, col))
    return std::nullopt;
  return std::string(PQgetvalue(result_, row, col), static_cast<size_t>(PQgetlength(result_, row, col)));
}
int64_t PgRows::integer(int row, int col) const {
  std::optional<std::string> v = get(row, col);
  if (!v) return 0;
  if (*v == "t") return 1;  // booleans read as 0 and 1
  if (*v == "f") return 0;
  return std::strtoll(v->c_str(), nullptr, 10);
}
int64_t PgRows::changed() const {
  const char* n = result_ ? PQcmdTuples(result_) : "";
  return *n ? std::strtoll(n, nullptr, 10) : 0;
}

PgConnection::PgConnection(std::string url, std::string applicationName, std::chrono::milliseconds statementTimeout)
    : url_(std::move(url)), applicationName_(std::move(applicationName)), statementTimeout_(statementTimeout) {}

PgConnection::~PgConnection() { PQfinish(conn_); }

Result<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& url, const std::string& applicationName,
                                                         std::chrono::milliseconds statementTimeout) {
  std::unique_ptr<PgConnection> c(new PgConnection(url, applicationName, statementTimeout));
  if (Status s = c->connect(); !s.ok()) return s;
  return c;
}

Status PgConnection::connect() {
  PQfinish(conn_);
  prepared_.clear();
  // Keywords before "dbname" give way to the URL's own; application_name after it is ours.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "dbname",          "application_name", nullptr};
  const char* values[] = {"10", "30", "10", "3", url_.c_str(), applicationName_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return failure("cannot connect to " + redactDatabaseUrl(url_));
  // The server's notices (such as its shutdown warning) are not the relay's
  // output: failures reach the caller as values.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // A statement stuck on a lock or a sick server ends with an error instead of holding a worker.
  // Notices ("already exists, skipping") are not the relay's news.
  return exec("SET statement_timeout = " + std::to_string(statementTimeout_.count()) +
              "; SET client_min_messages = warning");
}

Status PgConnection::reconnect() { return connect(); }

bool PgConnection::broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

Status PgConnection::failure(const std::string& what) const {
  std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  std::replace(message.begin(), message.end(), '\n', ' ');
  // libpq quotes the parts of a URL it cannot read, the password among them.
  return Status(Code::kUnavailable, what + ": " + redactDatabaseText(message, url_));
}

Status PgConnection::exec(const std::string& sql) {
  PGresult* result = PQexec(conn_, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  PgRows owned(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure("database");
  return Status::Ok();
}

Result<PgRows> PgConnection::run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "q" + std::to_string(prepared_.size());
    PGresult* made = PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
    ExecStatusType status = PQresultStatus(made);
    PQclear(made);
    if (status != PGRES_COMMAND_OK) return failure("database");
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : params) {
    values.push_back(p ? p->data() : nullptr);
    lengths.push_back(p ? static_cast<int>(p->size()) : 0);
  }
  PGresult* result = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                                    lengths.data(), nullptr, 0);
  ExecStatusType status = PQresultStatus(result);
  PgRows rows(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure("database");
  return rows;
}

int PgConnection::socket() const { return conn_ ? PQsocket(conn_) : -1; }

Status PgConnection::consumeInput() {
  if (!conn_ || PQconsumeInput(conn_) == 0) return failure("database");
  return Status::Ok();
}

std::vector<std::pair<std::string, std::string>> PgConnection::takeNotifications() {
  std::vector<std::pair<std::string, std::string>> out;
  while (PGnotify* n = conn_ ? PQnotifies(conn_) : nullptr) {
    out.emplace_back(n->relname, n->extra);
    PQfreemem(n);
  }
  return out;
}

Result<std::unique_ptr<PgPool>> PgPool::open(const std::string& url, const std::string& applicationName, int size,
                                             std::chrono::milliseconds statementTimeout) {
  auto pool = std::make_unique<PgPool>();
  for (int i = 0; i < size; ++i) {
    Result<std::unique_ptr<PgConnection>> c = PgConnection::open(url, applicationName, statementTimeout);
    if (!c.ok()) return c.status();
    pool->idle_.push_back(std::move(*c));
  }
  return pool;
}

PgPool::Lease PgPool::borrow() {
  std::unique_lock lock(mu_);
  returned_.wait(lock, [this] { return !idle_.empty(); });
  std::unique_ptr<PgConnection> c = std::move(idle_.back());
  idle_.pop_back();
  lock.unlock();
  // A connection the server dropped is made again here, outside the lock; a
  // failure leaves it broken, and the call that uses it fails with the reason.
  if (c->broken()) (void)c->reconnect();
  return Lease(*this, std::move(c));
}

void PgPool::giveBack(std::unique_ptr<PgConnection> c) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }
  returned_.notify_one();
}

}  // namespace qel::relay
