// A real PostgreSQL server for tests, from Debian's postgresql package: made
// with initdb in a temporary folder once per test binary, run on a free
// loopback port (its unix socket in that folder) as an unprivileged user,
// with password authentication over TCP. Each test takes a database of its
// own. Stopped and removed when the binary ends (also when it dies).
//
//   PostgresServer* pg = PostgresServer::shared();
//   if (!pg) GTEST_SKIP() << PostgresServer::whyNot();
//   std::string url = pg->url(pg->newDatabase());  // postgresql://qel:…@127.0.0.1:…/…
//
// Call from the test's main thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace qel::testing {

class PostgresServer {
 public:
  // The binary's server, started on first use; nullptr when it cannot run here.
  static PostgresServer* shared();
  static std::string whyNot();

  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new empty database's name; empty on failure.
  std::string newDatabase();
  std::string url(const std::string& database) const;
  const std::string& password() const { return password_; }
  int port() const { return port_; }
  std::string log() const;

  // Stops the server at once (as a crash would); start() brings it back on
  // the same port with the same data; restart() does both.
  void stop();
  bool start();
  bool restart();

 private:
  PostgresServer() = default;
  bool init(std::string& problem);

  std::string bin_;   // the folder of initdb and postgres
  std::string dir_;   // data, socket, log; owned by the server's user
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace qel::testing
