// The loopback relay's connections: an httplib server whose handlers can see
// their own connection, so a long poll can tell that its caller has gone away
// and an outage can end a connection without an answer. Connections are kept
// alive between calls, as a real relay keeps them; stopping the server ends
// the idle ones at once instead of waiting for their time-out.
#pragma once

#include <httplib.h>

#include <mutex>
#include <set>

namespace qel::testing {

class RelayServer final : public httplib::Server {
 public:
  // The connection of the call being handled on this thread; -1 elsewhere.
  static int currentConnection();

  // Ends every open connection (idle ones included); call before stop().
  void closeConnections();

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::mutex connectionsMu_;
  std::set<int> connections_;  // guarded by connectionsMu_
  bool closing_ = false;       // guarded by connectionsMu_
};

// Whether the caller has closed or reset the connection; never blocks.
bool peerClosed(int sock);

// Ends the connection at once: the caller sees it closed without an answer.
void dropConnection(int sock);

}  // namespace qel::testing
