// `qel wait`: blocks until the user says something, a background job finishes,
// or the time limit passes.
#include "host/host.h"
#include "sys/deadline.h"
#include "sys/text.h"
#include "term/summary.h"
#include "term/ui.h"

namespace qel {
namespace {

// 0 or less: 240 s; otherwise the agent's limit less 15 s for the trip back, at least 30 s.
std::chrono::seconds waitLimit(int64_t requested) {
  if (requested <= 0) return std::chrono::seconds(240);
  return std::chrono::seconds(std::max<int64_t>(requested - 15, 30));
}

}  // namespace

void Host::wait(const std::string& message, int64_t timeout, Response& reply) {
  if (!trimSpace(message).empty()) ui->print(answer(message) + "\n");
  ui->setWaiting(true);
  auto deadline = deadlineAfter(waitLimit(timeout));
  for (;;) {
    Inbox::Waited woke = input.waitFirst(deadline, /*takeBackground=*/true);
    if (woke.woke == Inbox::Woke::kBackground && !jobs.hasDone()) continue;  // Its note went out already.
    switch (woke.woke) {
      case Inbox::Woke::kMessage:
        reply.output = "=== [USER MESSAGE] ===\n" + woke.message + "\n=== [END USER MESSAGE] ===";
        break;
      case Inbox::Woke::kBackground:
        reply.output = "[BG DONE]";
        break;
      default:
        reply.output = "[NO REPLY YET] the user has not replied yet; call qel wait again";
        break;
    }
    break;
  }
  ui->setWaiting(false);
}

}  // namespace qel
