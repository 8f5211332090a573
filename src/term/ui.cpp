#include "term/ui.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "host/inbox.h"
#include "sys/text.h"
#include "term/width.h"

namespace qel {
namespace {

constexpr size_t kMaxLine = 1 << 20;  // A line, its end included, may be up to 1 MiB.

void writeOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads standard input line by line: false at end of input, on a read error or
// for a line longer than kMaxLine.
class LineReader {
 public:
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
  std::string buf_;
  size_t scanned_ = 0;
};

}  // namespace

Ui::Ui(Inbox& input, std::function<void()> quit, std::function<void()> end)
    : input_(input), quit_(std::move(quit)), end_(std::move(end)) {
  tty_ = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

void Ui::start() {
  if (headless_) return;
  // The raw-mode line editor is not here yet: a terminal is read line by line
  // like a pipe, which its own line discipline already edits.
  std::thread([this] { plainInput(); }).detach();  // Ends the process at end of input.
}

void Ui::restore() {}

void Ui::printLocked(std::string_view text) {
  if (tty_) writeOut(replaceAll(text, "\n", "\r\n") + "\r\n");
  else writeOut(stripANSI(text) + "\n");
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
  if (!arg.empty()) block += "(" + truncate(arg, width - static_cast<int>(title.size()) - 6) + ")";
  for (size_t i = 0; i < lines.size(); ++i)
    block += std::string("\n\033[2m") + (i == 0 ? "  \u23BF  " : "     ") + "\033[0m" + truncateANSI(lines[i], width - 6);
  print(block);
}

void Ui::setConnected() {
  std::lock_guard lock(mu_);
  if (connected_) return;
  connected_ = true;
  busySince_ = std::chrono::steady_clock::now();
  printLocked("\033[32m\u23FA \033[0mAgent connected\033[0m");
}

void Ui::markJoined() {
  std::lock_guard lock(mu_);
  connected_ = true;
  waiting_ = true;
}

void Ui::setWaiting(bool waiting) {
  std::lock_guard lock(mu_);
  if (!waiting) {
    if (waiting_) busySince_ = std::chrono::steady_clock::now();
    else if (tool_.empty()) return;
  }
  waiting_ = waiting;
  tool_.clear();
}

void Ui::setTool(std::string tool) {
  std::lock_guard lock(mu_);
  tool_ = std::move(tool);
}

void Ui::plainInput() {
  LineReader reader;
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
