/*
 * Runs one PostgreSQL server per test binary. shared() builds it on its first call through init().
 * init() finds the newest installed server, makes a temporary folder owned by an unprivileged
 * user, writes a password file, runs initdb, picks a free port and calls start(). A failed first
 * attempt is kept and never retried, and whyNot() reports its reason. stop() and start() can crash
 * and revive the server later on the same port and data, while newDatabase() and url() give each
 * test its own database, reached over TCP with the password.
 */
#include "postgres_server.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "child_daemon.h"

namespace qel::testing {
namespace {

// The reason the single attempt in shared() failed; it stays empty once a server runs.
std::string problem_;

// The newest installed server's programs: /usr/lib/postgresql/<version>/bin.
std::string findBin() {
  std::string best;
  int bestVersion = 0;
  std::error_code ec;
  // A name that does not start with a number reads as 0 with atoi and is never chosen. A version
  // counts only if both initdb and postgres are executable there, so with 15 and 16 installed but
  // 16 lacking postgres, 15's bin wins.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    int version = std::atoi(entry.path().filename().c_str());
    std::string bin = entry.path().string() + "/bin";
    if (version > bestVersion && access((bin + "/initdb").c_str(), X_OK) == 0 &&
        access((bin + "/postgres").c_str(), X_OK) == 0) {
      bestVersion = version;
      best = bin;
    }
  }
  // Empty when no usable version was found, which init() reports as not installed.
  return best;
}

// A function-local static, so the server lives until static destruction at exit, when its
// destructor stops it and removes its folder.
std::unique_ptr<PostgresServer>& instance() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

}  // namespace

std::string PostgresServer::whyNot() { return problem_; }

PostgresServer* PostgresServer::shared() {
  // The attempt is made once per binary: after a failure, every later call returns nullptr at once
  // without rerunning initdb.
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<PostgresServer> server(new PostgresServer());
    std::string problem;
    if (server->init(problem)) {
      instance() = std::move(server);
    } else {
      // The failed server is dropped here, and its destructor removes any folder init made.
      problem_ = problem;
    }
  }
  return instance().get();
}

bool PostgresServer::init(std::string& problem) {
  bin_ = findBin();
  if (bin_.empty()) {
    problem = "PostgreSQL's server is not installed (scripts/setup installs Debian's postgresql)";
    return false;
  }
  uid_t uid;
  gid_t gid;
  if (!unprivilegedIds(uid, gid)) {
    problem = "running as root with no user \"nobody\" to run PostgreSQL as (initdb refuses root)";
    return false;
  }
  // An empty TMPDIR counts as unset.
  std::string base = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string dir = base + "/qel-postgres-XXXXXX";
  // mkdtemp writes the random suffix into dir in place, which is why dir_ is assigned only after
  // it succeeds.
  if (!mkdtemp(dir.data())) {
    problem = "cannot make a folder in " + base;
    return false;
  }
  dir_ = dir;
  // Example: pid 4242 and a clock count ending in 890123 give pw-4242-890123. It holds only
  // letters, digits and hyphens, so url() can embed it unescaped.
  password_ = "pw-" + std::to_string(getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  std::ofstream(dir_ + "/password") << password_ << "\n";
  // Both the folder and the password file go to the unprivileged ids, since initdb refuses to run
  // as root.
  if (chown(dir_.c_str(), uid, gid) != 0 || chown((dir_ + "/password").c_str(), uid, gid) != 0 ||
      chmod(dir_.c_str(), 0700) != 0) {
    problem = "cannot hand " + dir_ + " to the server's user";
    return false;
  }
  // Socket logins in dir_ are trusted, and TCP logins need the password from the file. -N skips
  // syncing the new cluster to disk. initdb.log is later read back by log().
  int initdb = runToEnd({{bin_ + "/initdb", "-D", dir_ + "/data", "-U", "qel", "-E", "UTF8", "--locale=C",
                          "--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile=" + dir_ + "/password", "-N"},
                         dir_ + "/initdb.log", true, SIGKILL});
  if (initdb != 0) {
    problem = "initdb failed: " + log();
    return false;
  }
  // Chosen once; start() after a stop or restart() reuses it.
  port_ = freePort();
  if (!start()) {
    problem = "the server did not start: " + log();
    return false;
  }
  return true;
}

bool PostgresServer::start() {
  // Without fsync the suite stays fast; a commit still survives the server's
  // own crash (restart()), as the machine does not go down under a test.
  pid_ = startChild({{bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_, "-c",
                      "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=200"},
                     dir_ + "/server.log", true, SIGQUIT});
  if (pid_ < 0) return false;
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=qel dbname=postgres";
  // PQping needs no valid password. The pause grows 5, 10, 20, 40, 80 ms and then stays at 100 ms
  // until the 30-second deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto pause = std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    std::this_thread::sleep_for(pause);  // the server's start, polled with a growing step
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return false;
}

void PostgresServer::stop() {
  stopChild(pid_, SIGQUIT, std::chrono::seconds(10));  // immediate shutdown
  // start() sets pid_ anew; until then it stays -1.
  pid_ = -1;
}

bool PostgresServer::restart() {
  stop();
  // Same port_ and data folder, so URLs handed out earlier stay valid.
  return start();
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PostgresServer::newDatabase() {
  // Numbers count up from 1 for each server (qel_test_1, qel_test_2, …). A failed attempt still
  // uses its number, so names never repeat.
  std::string name = "qel_test_" + std::to_string(++databases_);
  // Over TCP the password is required, since init set scram-sha-256 for host logins.
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=qel dbname=postgres password=" +
                         password_;
  PGconn* c = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(c);
  // Empty on a failed connection or a failed CREATE DATABASE.
  return ok ? name : "";
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://qel:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::log() const {
  std::string out;
  // initdb's log comes first, then the server's. A missing file adds nothing, so this also works
  // before the server has started.
  for (const char* name : {"/initdb.log", "/server.log"}) {
    std::ifstream in(dir_ + name);
    std::stringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

}  // namespace qel::testing
