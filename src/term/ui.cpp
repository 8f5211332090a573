#include "term/ui.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "support/language.h"
#include "sys/signals.h"
#include "sys/terminal.h"
#include "sys/text.h"
#include "term/ctrl_c.h"
#include "term/key_decoder.h"
#include "term/visible.h"
#include "term/width.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 1 << 20;  // A line, its end included, may be up to 1 MiB.
constexpr auto kSpinnerTick = std::chrono::milliseconds(120);
constexpr auto kForegroundCheck = std::chrono::milliseconds(200);  // while in the background
constexpr const char* kInterruptText =
    "[the user pressed ctrl+c] Stop what you are doing now, report briefly with qel wait, and wait for instructions.";

// Reads standard input line by line: false at end of input, on a read error or
// for a line longer than kMaxLine. A terminal that refuses a background read
// is waited for (`waitForeground`, false when there is no terminal).
class LineReader {
 public:
  explicit LineReader(std::function<bool()> waitForeground) : waitForeground_(std::move(waitForeground)) {}

  bool next(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxLine) return false;
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxLine) return false;
      char chunk[65536];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EIO && waitForeground_()) continue;
      if (n <= 0) {
        if (n < 0 || buf_.empty()) return false;
        line.swap(buf_);  // The last line may lack its end; it counts all the same.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::function<bool()> waitForeground_;
  std::string buf_;
  size_t scanned_ = 0;
};

}  // namespace

Ui::Ui(InputSink input, std::function<void()> quit, std::function<void()> end)
    : input_(std::move(input)), quit_(std::move(quit)), end_(std::move(end)), raw_(std::make_unique<RawInput>()) {
  tty_ = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

Ui::~Ui() = default;

void Ui::write(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);  // Write errors are ignored.
  std::fflush(stdout);
}

void Ui::start() {
  if (headless_) return;
  if (!tty_) {
    std::thread([this] { plainInput(); }).detach();  // Ends the process at end of input.
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (restored_) return;  // A signal is ending the process already.
    // Started in the background (`qel-host &`): the terminal is the shell's until fg.
    if (terminalOwner(STDIN_FILENO) == TerminalOwner::kBackground) suspended_ = true;
    else takeTerminalLocked();
  }
  std::thread([this] { resizeLoop(); }).detach();
  std::thread([this] { keyLoop(); }).detach();  // Detaches the session at end of input.
  std::thread([this] { spinnerLoop(); }).detach();
  std::lock_guard lock(mu_);
  redrawLocked();
}

void Ui::restore() {
  if (!tty_) return;
  std::lock_guard lock(mu_);
  restored_ = true;
  if (!live_) return;  // Never switched: nothing to give back.
  clearLocked();
  live_ = false;
  write("\033[?2004l");
  raw_->leave();
}

void Ui::takeTerminalLocked() {
  (void)raw_->enter(STDIN_FILENO);  // Without it keys still arrive, a line at a time.
  live_ = true;
  suspended_ = false;
  write("\033[?2004h");  // bracketed paste on
  readWidthLocked();
}

void Ui::suspend() {
  if (!tty_) return;
  std::lock_guard lock(mu_);
  if (!live_) return;
  // The cursor ends at the start of the area's empty first row: where the
  // shell's next line belongs.
  clearLocked();
  live_ = false;
  suspended_ = true;
  write("\033[?2004l");
  raw_->leave();
}

void Ui::resume() {
  if (!tty_) return;
  std::lock_guard lock(mu_);
  resumeLocked();
}

void Ui::resumeLocked() {
  if (restored_ || (!live_ && !suspended_)) return;
  if (terminalOwner(STDIN_FILENO) == TerminalOwner::kBackground) {
    // Continued in the background (bg): changing the settings would stop the
    // process again and drawing would land among the shell's lines. The shell
    // set its own settings when we stopped; the area is forgotten unerased.
    if (live_) (void)area_.clear();
    live_ = false;
    suspended_ = true;
    return;
  }
  // Re-enter raw input: the shell reset the terminal while we were stopped.
  // The window may have changed meanwhile too.
  takeTerminalLocked();
  redrawLocked();
  foreground_.notify_all();
}

void Ui::readWidthLocked() {
  Result<TerminalSize> size = terminalSize(STDIN_FILENO);
  if (!size.ok()) return;
  if (size->columns > 10) width_ = size->columns;
  if (size->rows > 0) height_ = size->rows;
}

void Ui::resizeLoop() {
  for (;;) {
    waitResizeSignal();
    std::lock_guard lock(mu_);
    readWidthLocked();
    redrawLocked();
  }
}

void Ui::spinnerLoop() {
  for (;;) {
    std::this_thread::sleep_for(kSpinnerTick);
    std::lock_guard lock(mu_);
    if (connected_ && !waiting_) {
      ++frame_;
      redrawLocked();
    } else if (stale_) {  // A paste whose end marker has not come (yet).
      redrawLocked();
    }
  }
}

void Ui::keyLoop() {
  KeyDecoder decoder;
  std::vector<Key> keys;
  char chunk[65536];
  for (bool detach = false; !detach;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO && waitForeground()) continue;
    if (n <= 0) break;
    keys.clear();
    decoder.feed(std::string_view(chunk, static_cast<size_t>(n)), keys);
    // Every key read is applied before one redraw, and during a paste the
    // text is drawn at its end: drawing the growing text per key or per read
    // would make a long paste quadratic.
    std::lock_guard lock(mu_);
    for (const Key& key : keys) {
      LineEditor::Outcome outcome = editor_.apply(key);
      if (outcome == LineEditor::Outcome::kSubmit) submitLocked();
      else if (outcome == LineEditor::Outcome::kInterrupt) detach = ctrlCLocked();
      else if (outcome == LineEditor::Outcome::kDetach) detach = true;
      if (detach) break;
    }
    if (detach) break;
    if (editor_.pasting()) stale_ = true;
    else redrawLocked();
  }
  quit_();  // Without the lock: detaching restores the terminal, which takes it.
}

bool Ui::waitForeground() {
  // A background group's read fails (SIGTTIN is blocked) until fg brings the
  // process forward; a terminal that has gone away is the end of input.
  std::unique_lock lock(mu_);
  TerminalOwner owner;
  bool waited = false;
  while ((owner = terminalOwner(STDIN_FILENO)) == TerminalOwner::kBackground) {
    // fg sends SIGCONT only to a stopped job; one that runs in the background
    // is handed the terminal without a word, so look now and then.
    foreground_.wait_for(lock, kForegroundCheck);
    waited = true;
  }
  if (owner != TerminalOwner::kForeground) return false;
  if (waited && suspended_) resumeLocked();
  return true;
}

void Ui::submitLocked() {
  std::string text = trimSpace(editor_.take());
  if (text.empty()) {
    redrawLocked();
    return;
  }
  if (text == "/end") {
    std::thread(end_).detach();  // It restores the terminal, which needs the lock.
    return;
  }
  clearLocked();
  std::vector<std::string> lines = split(text, "\n");
  std::string echo;
  for (size_t i = 0; i < lines.size(); ++i)
    echo += std::string("\033[48;5;236m") + (i == 0 ? "> " : "  ") + lines[i] + " \033[0m\r\n";
  write(echo);
  bool consumed = onSubmit_ && onSubmit_(text);
  if (!consumed && offerLocked(text) && connected_ && !waiting_)
    write("\033[2m  \u23BF  " + L("sent to the agent as a steer") + "\033[0m\r\n");
  redrawLocked();
}

bool Ui::offerLocked(std::string text) {
  if (input_.offer(std::move(text))) return true;
  write("\033[33m\u23FA " + L("Not delivered: the agent's message queue is full; try again shortly") + "\033[0m\r\n");
  return false;
}

bool Ui::ctrlCLocked() {
  switch (ctrlCAction(editor_.empty(), connected_ && !waiting_, lastCtrlC_, Clock::now())) {
    case CtrlC::kClearLine:
      editor_.clear();
      return false;
    case CtrlC::kDetach:
      return true;
    case CtrlC::kWarn:
      lastCtrlC_ = Clock::now();
      clearLocked();
      write("\033[2m" + L("Press ctrl+c again to detach (run qel-host again to resume; /end ends the session)") +
            "\033[0m\r\n");
      return false;
    case CtrlC::kInterrupt:
      clearLocked();
      write("\033[33m\u23FA " + L("Interrupted") + "\033[0m\033[2m" + L(" \u00B7 told the agent to stop and wait") +
            "\033[0m\r\n");
      (void)offerLocked(kInterruptText);
      return false;
  }
  return false;
}

void Ui::clearLocked() {
  if (live_) write(area_.clear());
}

void Ui::redrawLocked() {
  if (!live_) return;
  stale_ = false;
  LiveState state;
  state.text = editor_.text();
  state.cursor = editor_.cursor();
  state.width = width_;
  state.height = height_;
  state.connected = connected_;
  state.waiting = waiting_;
  state.seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - busySince_).count());
  state.tool = tool_;
  std::string question = question_ ? visible(question_()) : "";
  state.question = question;
  state.frame = frame_;
  write(area_.redraw(state));
}

void Ui::printLocked(std::string_view text) {
  if (!tty_) {
    write(stripANSI(text) + "\n");
    return;
  }
  if (restored_) return;  // It would land below the last words of the process.
  clearLocked();
  write(replaceAll(text, "\n", "\r\n") + "\r\n");
  redrawLocked();
}

void Ui::print(std::string_view text) {
  std::lock_guard lock(mu_);
  printLocked(text);
}

void Ui::activity(std::string_view title, std::string_view arg, const std::vector<std::string>& lines, bool failed) {
  int width;
  {
    std::lock_guard lock(mu_);
    width = width_;
  }
  std::string block = failed ? "\033[31m\u23FA\033[0m" : "\033[32m\u23FA\033[0m";
  block += " \033[1m" + std::string(title) + "\033[0m";
  if (!arg.empty()) block += concat({"(", truncate(visible(arg), width - static_cast<int>(title.size()) - 6), ")"});
  for (size_t i = 0; i < lines.size(); ++i)
    block += std::string("\n\033[2m") + (i == 0 ? "  \u23BF  " : "     ") + "\033[0m" + truncateANSI(lines[i], width - 6);
  print(block);
}

void Ui::setConnected() {
  std::lock_guard lock(mu_);
  if (connected_) return;
  connected_ = true;
  busySince_ = Clock::now();
  printLocked("\033[32m\u23FA \033[0mAgent connected\033[0m");
}

void Ui::markJoined() {
  std::lock_guard lock(mu_);
  connected_ = true;
  waiting_ = true;
  redrawLocked();
}

void Ui::setWaiting(bool waiting) {
  std::lock_guard lock(mu_);
  if (!waiting) {
    if (waiting_) busySince_ = Clock::now();  // A new working period starts.
    else if (tool_.empty()) return;
  }
  waiting_ = waiting;
  tool_.clear();
  redrawLocked();
}

void Ui::setTool(std::string tool) {
  std::string shown = visible(tool);  // the label may quote the agent's command
  std::lock_guard lock(mu_);
  tool_ = std::move(shown);
  redrawLocked();
}

void Ui::plainInput() {
  LineReader reader([this] { return waitForeground(); });
  std::string line;
  for (;;) {
    std::string text;
    bool ok = reader.next(line);
    while (ok && !line.empty() && line.back() == '\\') {  // A continued line.
      line.pop_back();
      text += line + "\n";
      ok = reader.next(line);
    }
    if (!ok) break;
    text = trimSpace(text + line);
    if (text == "/end") {
      end_();
      return;
    }
    if (text.empty()) continue;
    if (!onSubmit_ || !onSubmit_(text)) input_.put(std::move(text));
  }
  quit_();
}

}  // namespace qel
