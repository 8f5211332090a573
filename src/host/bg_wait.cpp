// `qel bg-wait`: waits for a background job to end, for the user to say
// something, or for the time limit, whichever comes first.
#include "host/host.h"
#include "ops/shell.h"
#include "sys/deadline.h"
#include "sys/text.h"

namespace qel {

OpResult Host::bgWait(const std::vector<std::string>& args) {
  BgWaitArgs parsed = parseBgWaitArgs(args);
  std::vector<std::shared_ptr<const BgJob>> selected = jobs.select(parsed.pid);
  if (selected.empty()) return {"no such background job", 2};

  // Jobs that ended earlier stay listed, so one of them answers at once.
  std::shared_ptr<const BgJob> ended;
  auto anyEnded = [&] {
    for (const auto& job : selected) {
      if (job->done.load(std::memory_order_acquire)) {
        ended = job;
        return true;
      }
    }
    return false;
  };
  auto deadline = deadlineAfter(std::chrono::seconds(clampSeconds(parsed.timeout)));
  Inbox::Waited woke = input.waitFirst(deadline, /*takeBackground=*/false, anyEnded);
  switch (woke.woke) {
    case Inbox::Woke::kMessage:
      // Back at the end of the queue: the dispatcher's steers, collected right
      // after this returns, carry it to the agent in this same reply.
      input.putBack(std::move(woke.message));
      return {"[WAIT INTERRUPTED] the user sent a message", 0};
    case Inbox::Woke::kReady: {
      int exit = ended->exit.load(std::memory_order_relaxed);
      return {fill("pid %d exited %d\n%s", {std::to_string(ended->pid), std::to_string(exit), tail(ended->logPath, 20)}),
              exit};
    }
    default:
      return {"[STILL RUNNING]", 0};
  }
}

}  // namespace qel
