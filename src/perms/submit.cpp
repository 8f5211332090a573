// Routing a line the user submitted in the terminal.
#include <thread>

#include "host/host.h"

namespace qel {

bool Host::onSubmit(const std::string& text) {
  // Called under the ui lock: the web console hears of the message on a thread of its own.
  std::thread([this, text] { event("terminal", text); }).detach();
  return false;  // A message for the agent: the ui puts it into the input queue.
}

}  // namespace qel
