// qel-relayd: the relay a user or a team runs itself. Flags and wiring only.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <iostream>
#include <map>
#include <optional>

#include "audit_report.h"
#include "data_dir.h"
#include "pg_connection.h"
#include "server.h"
#include "sys/files.h"
#include "sys/machine.h"
#include "sys/self_path.h"
#include "version.h"

namespace {

constexpr const char* kUsage =
    "usage: qel-relayd [-listen 127.0.0.1:8080] [-data DIR | -db URL] [-keys FILE] [-tls-cert FILE -tls-key FILE]\n"
    "                  [-url URL] [-dl DIR] [-allow-unsigned] [-poll-hold SECONDS]\n"
    "                  [-max-connections N] [-header-timeout SECONDS] [-session-idle DAYS]\n"
    "                  [-max-sessions N] [-register-rate N] [-join-rate N] [-trust-proxy CIDR]...\n"
    "       qel-relayd -audit CODE [-data DIR | -db URL]\n"
    "  -listen ADDR        host:port to serve (port 0: any free port)\n"
    "  -data DIR           state folder (default ~/.qel-relayd)\n"
    "  -db URL             keep the state in PostgreSQL instead, shared with other qel-relayd:\n"
    "                      postgresql://USER@HOST:PORT/DB; the password from the URL or PGPASSFILE\n"
    "  -keys FILE          account keys, one \"OWNER KEY\" (or \"OWNER sha256:HEX\") a line;\n"
    "                      with it, registering needs a listed key\n"
    "  -tls-cert, -tls-key serve HTTPS with this certificate and key (PEM)\n"
    "  -url URL            base URL to announce when it differs from the listen address\n"
    "  -dl DIR             folder served as /dl/ and /version.json (default: the qel-host\n"
    "                      and qel beside qel-relayd, for its own platform)\n"
    "  -allow-unsigned     accept registrations without a device signature\n"
    "  -poll-hold SECONDS  how long an empty host poll is held (default 25)\n"
    "  -max-connections N  connections open at once; past it the oldest idle one is closed\n"
    "                      (default 65536, or what the descriptor limit allows)\n"
    "  -header-timeout S   time a request's headers may take to arrive (default 10)\n"
    "  -session-idle DAYS  a session whose host has not polled for this long ends (default 30)\n"
    "  -max-sessions N     open sessions on the whole relay (default 10000)\n"
    "  -register-rate N    new sessions an hour from one address (default 60)\n"
    "  -join-rate N        agent joins an hour of one session (default 60)\n"
    "  -trust-proxy CIDR   a reverse proxy whose X-Forwarded-For names the client; repeat\n"
    "                      or give a comma list (IPv4 and IPv6)\n"
    "  -audit CODE         print the audit trail of the session with this pairing code\n"
    "                      (UTC time, what, address, detail) and exit; works beside a running relay\n"
    "  -version            print the version and exit\n";

int usage(const std::string& problem) {
  std::cerr << "qel-relayd: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel;
  using namespace qel::relay;

  // Signals arrive in this thread only (sigwait below); workers never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Every held poll is an open connection: allow as many as the system lets us.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::map<std::string, std::string> values;
  bool allowUnsigned = false;
  std::vector<std::string> trustProxies;
  std::vector<char*> dbArgs;  // each -db value inside argv
  const std::vector<std::string> valued = {"listen",         "data",         "keys",         "tls-cert",
                                           "tls-key",        "url",          "dl",           "poll-hold",
                                           "max-connections", "header-timeout", "session-idle", "max-sessions",
                                           "register-rate",  "join-rate",      "trust-proxy",    "audit",        "db"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    if (arg == "-h" || arg == "-help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "-version") {
      std::cout << "qel-relayd " << version() << "\n";
      return 0;
    }
    if (arg == "-allow-unsigned") {
      allowUnsigned = true;
      continue;
    }
    if (arg.empty() || arg[0] != '-') return usage("unexpected argument " + arg);
    std::string name = arg.substr(1), value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage("-" + name + " needs a value");
    }
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) return usage("unknown option -" + name);
    if (name == "trust-proxy") trustProxies.push_back(value);
    if (name == "db") dbArgs.push_back(argv[i] + std::strlen(argv[i]) - value.size());
    values[name] = value;
  }
  // The process list shows the command line to every local user: the
  // database password leaves it once read (the same length or shorter).
  for (char* dbArg : dbArgs) {
    std::string redacted = redactDatabaseUrl(dbArg);
    size_t room = std::strlen(dbArg);
    redacted.resize(room, '\0');
    std::memcpy(dbArg, redacted.data(), room);
  }

  ServerOptions server;
  if (values.count("listen")) server.listen = values["listen"];
  server.tlsCert = values["tls-cert"];
  server.tlsKey = values["tls-key"];
  server.publicUrl = values["url"];

  if (values.count("max-connections")) {
    long n = std::atol(values["max-connections"].c_str());
    if (n < 1) return usage("-max-connections takes a positive number");
    server.limits.maxConnections = static_cast<size_t>(n);
  }
  if (values.count("header-timeout")) {
    int seconds = std::atoi(values["header-timeout"].c_str());
    if (seconds < 1 || seconds > 300) return usage("-header-timeout takes 1 to 300 seconds");
    server.limits.headerTimeout = std::chrono::seconds(seconds);
  }

  ServiceOptions service;
  service.allowUnsigned = allowUnsigned;
  service.downloadDir = values["dl"];
  if (Result<std::string> self = selfPath(); self.ok()) service.programDir = dirName(*self);
  if (values.count("poll-hold")) {
    int seconds = std::atoi(values["poll-hold"].c_str());
    if (seconds < 1 || seconds > 35) return usage("-poll-hold takes 1 to 35 seconds (the host gives up at 40)");
    service.pollHold = std::chrono::seconds(seconds);
  }
  // A whole number in [low, high] from flag `name`, or nullopt.
  auto number = [&](const std::string& name, long low, long high) -> std::optional<long> {
    const std::string& text = values[name];
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    long n = std::stol(text);
    return n >= low && n <= high ? std::optional<long>(n) : std::nullopt;
  };
  if (values.count("session-idle")) {
    std::optional<long> days = number("session-idle", 1, 3650);
    if (!days) return usage("-session-idle takes 1 to 3650 days");
    service.sessionIdle = std::chrono::seconds(*days * 24 * 3600);
  }
  if (values.count("max-sessions")) {
    std::optional<long> n = number("max-sessions", 1, 100000000);
    if (!n) return usage("-max-sessions takes a positive number");
    service.maxOpenSessions = *n;
  }
  if (values.count("register-rate")) {
    std::optional<long> n = number("register-rate", 1, 1000000);
    if (!n) return usage("-register-rate takes a positive number of sessions an hour");
    service.maxRegistrationsPerHour = static_cast<int>(*n);
  }
  if (values.count("join-rate")) {
    std::optional<long> n = number("join-rate", 1, 1000000);
    if (!n) return usage("-join-rate takes a positive number of joins an hour");
    service.maxJoinsPerHour = static_cast<int>(*n);
  }
  for (const std::string& list : trustProxies)
    if (Status added = service.trustedProxies.add(list); !added.ok()) return usage(added.message());
  if (values.count("keys")) {
    Result<Accounts> accounts = Accounts::load(values["keys"]);
    if (!accounts.ok()) return usage("-keys: " + accounts.status().message());
    service.accounts = std::move(*accounts);
  }

  if (values.count("data") && values.count("db")) return usage("-data and -db are two places for the state: give one");
  std::string stateIn;
  Result<std::unique_ptr<Store>> store = Status(Code::kInternal, "no store");
  if (values.count("db")) {
    const std::string& url = values["db"];
    if (url.rfind("postgresql://", 0) != 0 && url.rfind("postgres://", 0) != 0)
      return usage("-db takes a postgresql:// URL, got " + redactDatabaseUrl(url));
    if (values.count("audit")) {
      store = openPostgresStore(url, 1);
      if (!store.ok()) {
        std::cerr << "qel-relayd: " << store.status().message() << "\n";
        return 1;
      }
      Status printed = printAuditTrail(**store, values["audit"], redactDatabaseUrl(url), std::cout);
      if (printed.ok()) return 0;
      std::cerr << "qel-relayd: " << printed.message() << "\n";
      return 1;
    }
    stateIn = redactDatabaseUrl(url);
    store = openPostgresStore(url, server.workers);
  } else {
    std::string data = values.count("data") ? values["data"] : joinPath(homeDir(), ".qel-relayd");
    if (values.count("audit")) {
      Status printed = printAuditTrail(joinPath(data, kDatabaseName), values["audit"], std::cout);
      if (printed.ok()) return 0;
      std::cerr << "qel-relayd: " << printed.message() << "\n";
      return 1;
    }
    Result<std::vector<std::string>> prepared = preparePrivateDataDir(data);
    if (!prepared.ok()) {
      std::cerr << "qel-relayd: " << prepared.status().message() << "\n";
      return 1;
    }
    for (const std::string& note : *prepared) std::cerr << "qel-relayd: " << note << "\n";
    stateIn = data;
    store = openSqliteStore(joinPath(data, kDatabaseName));
  }
  if (!store.ok()) {
    std::cerr << "qel-relayd: " << store.status().message() << "\n";
    return 1;
  }

  Result<std::unique_ptr<RelayServer>> running = RelayServer::start(server, std::move(*store), std::move(service));
  if (!running.ok()) {
    std::cerr << "qel-relayd: " << running.status().message() << "\n";
    return 1;
  }
  RelayServer& relay = **running;
  // The base URL comes first, alone on its line: it is what qel-host -relay takes.
  std::cout << relay.baseUrl() << std::endl;
  Result<ListenAddress> addr = parseListen(server.listen);
  const ServiceOptions& serving = relay.service().options();
  if (addr.ok() && !addr->loopback() && !serving.accounts.enabled())
    std::cerr << "qel-relayd: WARNING: open to anyone on " << server.listen << " without -keys: whoever reaches it "
              << "can start sessions (" << serving.maxRegistrationsPerHour << " an hour per address, "
              << serving.maxOpenSessions << " open in all). Give -keys FILE to let only your team in.\n";
  std::cerr << "qel-relayd: state in " << stateIn << "\n";
  if (!relay.tls() && addr.ok() && !addr->loopback())
    std::cerr << "qel-relayd: WARNING: serving plain HTTP on " << server.listen
              << ": tokens, pairing codes and everything the agent does cross the network in the clear. "
                 "Use -tls-cert and -tls-key, or put a TLS proxy in front.\n";
  std::cerr.flush();

  int sig = 0;
  sigwait(&signals, &sig);
  std::cerr << "qel-relayd: stopping" << std::endl;
  // Held calls end at once; a connection idling in keep-alive may take a few
  // seconds to notice, and nothing is lost by not waiting for it: every change
  // is committed to the store as it happens.
  std::thread stopper([&relay] {  // "relay-stop": ends when the server has stopped
    relay.stop();
    std::_Exit(0);
  });
  stopper.detach();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::_Exit(0);
}
