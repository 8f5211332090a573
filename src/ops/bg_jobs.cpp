#include "ops/bg_jobs.h"

#include <time.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "ops/shell.h"
#include "sys/file_end.h"
#include "sys/files.h"
#include "sys/process_tree.h"
#include "sys/text.h"

namespace qel {

BgJobs::BgJobs(std::function<void()> onJobEnd) : state_(std::make_shared<State>()) {
  state_->onJobEnd = std::move(onJobEnd);
}

OpResult BgJobs::startBG(const Command& command, const std::string& logsDir) {
  (void)makeDirs(logsDir, 0755);  // A failure shows when the log is opened.
  auto now = std::chrono::system_clock::now();
  // Exclusive creation: two jobs of one millisecond must not share (and
  // truncate) one log, so the second takes the next numbered name.
  std::string path;
  Result<int> log = Status(Code::kInternal, "no log");
  for (int n = 1;; ++n) {
    path = joinPath(logsDir, logName(now, n));
    log = createOutputFile(path, 0666);
    if (log.ok() || log.status().code() != Code::kExists || n >= 1000) break;
  }
  if (!log.ok()) return {log.status().message(), 1};

  Result<Child> child = spawnProcess(command, Output{Output::Kind::kFd, *log});
  closeFd(*log);  // The job holds its own copy; the empty log stays on a failure.
  if (!child.ok()) return {child.status().message(), 1};
  const pid_t pid = child->pid;

  auto job = std::make_shared<BgJob>(pid, path);
  {
    std::lock_guard lock(state_->bgMu);
    state_->bgJobs[pid] = job;
  }
  try {
    // "job-<pid>": ends when the job's shell ends.
    std::thread([state = state_, job] { waitJob(state, job); }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter nobody would ever report it; stop it rather than lose it.
    killTree(pid, true);
    waitJob(state_, job);
    return {std::string("start job waiter: ") + e.what(), 1};
  }
  std::string id = std::to_string(pid);
  return {fill("started pid %d\nlog:  %s\ntail: tail -f %s\nstop: kill -- -%d", {id, path, path, id}), 0};
}

void BgJobs::waitJob(const std::shared_ptr<State>& state, const std::shared_ptr<BgJob>& job) {
  // Processes the job left running do not delay this: only the shell is awaited.
  int code = exitCode(reapChild(job->pid));
  job->exit.store(code, std::memory_order_relaxed);
  job->done.store(true, std::memory_order_release);
  {
    std::lock_guard lock(state->bgMu);
    state->bgDone.push_back(fill("pid %d exited %d, log %s\n%s",
                                 {std::to_string(job->pid), std::to_string(code), job->logPath, tail(job->logPath, 20)}));
  }
  if (state->onJobEnd) state->onJobEnd();
}

std::vector<std::shared_ptr<const BgJob>> BgJobs::select(int64_t pid) {
  std::vector<std::shared_ptr<const BgJob>> out;
  std::lock_guard lock(state_->bgMu);
  for (const auto& [id, job] : state_->bgJobs) {
    if (pid == 0 || id == pid) out.push_back(job);
  }
  return out;
}

std::vector<std::string> BgJobs::takeBGDone() {
  std::lock_guard lock(state_->bgMu);
  std::vector<std::string> out;
  out.swap(state_->bgDone);
  return out;
}

bool BgJobs::hasDone() {
  std::lock_guard lock(state_->bgMu);
  return !state_->bgDone.empty();
}

void BgJobs::addDone(std::string note) {
  std::lock_guard lock(state_->bgMu);
  state_->bgDone.push_back(std::move(note));
}

std::string logName(std::chrono::system_clock::time_point t, int n) {
  using namespace std::chrono;
  time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t));
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) {  // before 1970: to_time_t rounded towards zero
    ms += 1000;
    secs -= 1;
  }
  struct tm local;
  localtime_r(&secs, &local);
  char name[64];
  std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
  return concat({name, n > 1 ? concat({"-", std::to_string(n)}) : "", ".log"});
}

std::string tailText(std::string_view text, int n) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  text = text.substr(0, end);
  if (n <= 0) return "";
  size_t start = 0;
  size_t pos = text.size();
  for (int count = 0; pos > 0;) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string_view::npos) break;
    if (++count == n) {
      start = pos + 1;
      break;
    }
  }
  return std::string(text.substr(start));
}

namespace {

// Whether `end` (the end of a file) holds n whole lines before its trailing breaks.
bool holdsLines(std::string_view end, int n) {
  size_t stop = end.size();
  while (stop > 0 && end[stop - 1] == '\n') --stop;
  int count = 0;
  for (size_t i = 0; i < stop && count < n; ++i) count += end[i] == '\n';
  return count >= n;
}

}  // namespace

std::string tail(const std::string& path, int n) {
  // Read back from the end in growing windows: a long log costs only its end.
  for (size_t window = size_t{64} << 10;; window = std::min(window * 4, kOutputBound)) {
    Result<std::string> end = readFileEnd(path, window);
    if (!end.ok()) return "";
    if (end->size() < window || window >= kOutputBound || holdsLines(*end, n)) return tailText(*end, n);
  }
}

}  // namespace qel
