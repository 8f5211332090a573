// qel-relay: the loopback relay run by hand, for trying qel-host locally.
//
//   qel-relay [port]
//
// Prints the base URL to pass to qel-host -relay, then one line per call the
// host makes ("POST /v1/host/reply {...}"). Each line typed on standard input is
// queued as the body of the next poll answer, e.g.
//   {"id":"r1","op":"bash","stdin":"ls"}
// Ends on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_relay.h"

namespace {

std::mutex outMu;

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  qel::testing::RelayOptions options;
  if (argc > 2 || (argc == 2 && std::string(argv[1]).find_first_not_of("0123456789") != std::string::npos)) {
    std::fprintf(stderr, "usage: qel-relay [port]\n");
    return 2;
  }
  if (argc == 2) options.port = std::atoi(argv[1]);
  options.pollHold = std::chrono::seconds(25);

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  qel::testing::LoopbackRelay relay(options);
  if (!relay.listening()) {
    std::fprintf(stderr, "qel-relay: cannot listen on 127.0.0.1:%s\n", argc == 2 ? argv[1] : "0");
    return 1;
  }
  relay.setObserver([](const qel::testing::RelayCall& call) {
    std::string line = call.method + " " + (call.route.empty() ? call.path : call.route);
    if (!call.body.empty()) {
      line += ' ';  // not " " + oneLine(...): GCC 12 at -O3 warns falsely (-Wrestrict)
      line += oneLine(call.body);
    }
    printLine(line);
  });
  printLine(relay.baseUrl());

  // "relay-stdin": reads until end of input; the process may end while it waits.
  std::thread([&relay] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      relay.enqueue(line);
      printLine("queued " + oneLine(line));
    }
  }).detach();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  relay.stop();
  std::fflush(stdout);
  _exit(0);  // the stdin reader may still be blocked in a read
}
