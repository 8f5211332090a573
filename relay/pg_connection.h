// A thin layer over libpq for the PostgreSQL store: one connection with its
// prepared statements, a small pool of them, and the database URL with its
// password kept out of every text. Values travel as bound text parameters,
// never inside the SQL. libpq's header stays in pg_connection.cpp.
//
// PgConnection: one caller at a time. PgPool: thread-safe.
#pragma once

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/status.h"

struct pg_conn;
struct pg_result;

namespace qel::relay {

// `url` with any password replaced by "***" (in the user part and in a
// password= parameter), fit for logs and error texts.
std::string redactDatabaseUrl(const std::string& url);
// `text` with the URL and each of its passwords, wherever they appear, redacted.
std::string redactDatabaseText(std::string text, const std::string& url);

// The rows of one statement, as text; a NULL reads as nullopt.
class PgRows {
 public:
  explicit PgRows(pg_result* result = nullptr);
  ~PgRows();
  PgRows(PgRows&& other) noexcept;
  PgRows& operator=(PgRows&& other) noexcept;

  int size() const;
  bool empty() const { return size() == 0; }
  std::optional<std::string> get(int row, int col) const;
  std::string text(int row, int col) const { return get(row, col).value_or(""); }
  int64_t integer(int row, int col) const;
  // Rows the statement changed (UPDATE, DELETE, INSERT).
  int64_t changed() const;

 private:
  pg_result* result_;
};

class PgConnection {
 public:
  // Connects with `url`; `applicationName` marks this process's connections.
  static Result<std::unique_ptr<PgConnection>> open(const std::string& url, const std::string& applicationName,
                                                    std::chrono::milliseconds statementTimeout);
  ~PgConnection();

  // Runs `sql` with `params` bound as text ($1, $2, …), prepared once per
  // connection. A NULL parameter is nullopt.
  Result<PgRows> run(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
  // Runs a plain SQL text without parameters (BEGIN, COMMIT, the schema).
  Status exec(const std::string& sql);
  // The connection was lost (the server restarted or went away).
  bool broken() const;
  // Connects again with the same settings; forgets the prepared statements.
  Status reconnect();

  // For the listening connection: its socket, the notifications that have
  // arrived ({channel, payload} pairs), and reading what the socket has.
  int socket() const;
  Status consumeInput();
  std::vector<std::pair<std::string, std::string>> takeNotifications();

 private:
  PgConnection(std::string url, std::string applicationName, std::chrono::milliseconds statementTimeout);
  Status connect();
  Status failure(const std::string& what) const;

  std::string url_, applicationName_;
  std::chrono::milliseconds statementTimeout_;
  pg_conn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text → its statement's name on conn_
};

// A fixed number of connections lent one at a time; a caller waits for a free
// one. A lent connection found broken is connected again on its next loan.
class PgPool {
 public:
  static Result<std::unique_ptr<PgPool>> open(const std::string& url, const std::string& applicationName, int size,
                                              std::chrono::milliseconds statementTimeout);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> c) : pool_(pool), c_(std::move(c)) {}
    ~Lease() { pool_.giveBack(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgConnection& operator*() { return *c_; }
    PgConnection* operator->() { return c_.get(); }

   private:
    PgPool& pool_;
    std::unique_ptr<PgConnection> c_;
  };
  Lease borrow();

 private:
  void giveBack(std::unique_ptr<PgConnection> c);

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by mu_
};

}  // namespace qel::relay
