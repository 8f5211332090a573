/*
 * Runs a thread that keeps one database connection LISTENing on a channel, hands each
 * notification's payload to onPayload, and reconnects with growing waits when the connection
 * fails. The constructor blocks until the first attempt finishes. A self-pipe lets stop() wake the
 * thread from either wait, and the destructor stops before closing the pipe.
 */
#include "pg_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <iostream>

#include "pg_connection.h"

namespace qel::relay {

PgListener::PgListener(std::string url, std::string applicationName, std::string channel, OnPayload onPayload,
                       std::function<void()> onReconnect)
    : url_(std::move(url)),
      applicationName_(std::move(applicationName)),
      channel_(std::move(channel)),
      onPayload_(std::move(onPayload)),
      onReconnect_(std::move(onReconnect)) {
  // If the pipe cannot be made, both ends stay -1, so the destructor closes nothing.
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  std::future<void> tried = firstTry_.get_future();
  thread_ = std::thread([this] { run(); });  // "relay-pg-listen": ends at stop()
  tried.wait();
}

PgListener::~PgListener() {
  stop();
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
}

void PgListener::stop() {
  // After a join the thread is no longer joinable, so a second stop() returns at once.
  if (!thread_.joinable()) return;
  char byte = 0;
  (void)!::write(stopPipe_[1], &byte, 1);
  thread_.join();
}

bool PgListener::stopRequested(std::chrono::milliseconds timeout) {
  pollfd p{stopPipe_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void PgListener::run() {
  pthread_setname_np(pthread_self(), "relay-pg-listen");
  std::chrono::milliseconds retry{1000};
  bool missed = false;  // a connection was lost: changes may have gone unheard
  bool first = true;
  while (true) {
    // The listening connection needs no statement timeout: it only waits.
    Result<std::unique_ptr<PgConnection>> c = PgConnection::open(url_, applicationName_, std::chrono::milliseconds(0));
    Status listening = c.ok() ? (*c)->exec("LISTEN " + channel_) : c.status();
    if (first) {
      first = false;
      firstTry_.set_value();
    }
    if (!listening.ok()) {
      std::cerr << "qel-relayd: the change listener waits for the database: " << listening.message() << std::endl;
      missed = true;
      if (stopRequested(retry)) return;
      // Waits double and are capped: 1000, 2000, 4000, then 5000 ms; a successful LISTEN resets
      // them to 1000.
      retry = std::min(retry * 2, std::chrono::milliseconds(5000));
      continue;
    }
    retry = std::chrono::milliseconds(1000);
    // Only after a failure, so a first LISTEN that succeeds calls nothing.
    if (missed && onReconnect_) onReconnect_();
    PgConnection& conn = **c;
    while (true) {
      pollfd p[2] = {{stopPipe_[0], POLLIN, 0}, {conn.socket(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        // A signal only restarts the wait; any other poll error ends the thread.
        if (errno == EINTR) continue;
        return;
      }
      // The stop byte is checked first, so stopping does not wait for pending notifications.
      if (p[0].revents) return;
      if (!conn.consumeInput().ok()) break;
      for (auto& [channel, payload] : conn.takeNotifications()) onPayload_(payload);
      // Checked after delivery, so notifications already read reach onPayload before reconnecting.
      if (conn.broken()) break;
    }
    std::cerr << "qel-relayd: the change listener lost the database; connecting again" << std::endl;
    missed = true;
  }
}

}  // namespace qel::relay
