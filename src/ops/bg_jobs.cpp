#include "ops/bg_jobs.h"

namespace qel {

std::vector<std::string> BgJobs::takeBGDone() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(done_);
  return out;
}

bool BgJobs::hasDone() {
  std::lock_guard lock(mu_);
  return !done_.empty();
}

void BgJobs::addDone(std::string note) {
  std::lock_guard lock(mu_);
  done_.push_back(std::move(note));
}

}  // namespace qel
