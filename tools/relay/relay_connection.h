// One call per connection for the loopback relay: an httplib server whose
// handlers can see their own connection, so a long poll can tell that its
// caller has gone away, and an outage can end a connection without an answer.
// With no keep-alive, stopping the server never waits for idle connections.
#pragma once

#include <httplib.h>

namespace qel::testing {

class RelayServer final : public httplib::Server {
 public:
  // The connection of the call being handled on this thread; -1 elsewhere.
  static int currentConnection();

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// Whether the caller has closed or reset the connection; never blocks.
bool peerClosed(int sock);

// Ends the connection at once: the caller sees it closed without an answer.
void dropConnection(int sock);

}  // namespace qel::testing
