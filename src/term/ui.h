// The user's terminal for the whole life of a session host. Everything shown
// goes through print/activity so that blocks of different threads never
// interleave. When standard input or output is not a terminal, colours are
// stripped and input is read as whole lines (the plain reader).
// Thread-safe: every member takes mu_ unless its name ends in Locked.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

class Inbox;

class Ui {
 public:
  Ui(Inbox& input, std::function<void()> quit, std::function<void()> end);

  // Set by start-up before start().
  void setOnSubmit(std::function<bool(const std::string&)> onSubmit) { onSubmit_ = std::move(onSubmit); }
  void setHeadless(bool headless) { headless_ = headless; }

  // Starts reading the user's input (nothing when headless).
  void start();
  // Gives the terminal back; called before every way out of the process.
  void restore();

  // Shows a block of text; one line break is added after it.
  void print(std::string_view text);
  // One block per operation: marker, bold title, (argument), hooked body lines.
  void activity(std::string_view title, std::string_view arg, const std::vector<std::string>& lines, bool failed);
  void setConnected();
  void markJoined();
  void setWaiting(bool waiting);
  void setTool(std::string tool);

  bool tty() const { return tty_; }

 private:
  void printLocked(std::string_view text);
  void plainInput();  // The plain reader thread's body.

  Inbox& input_;
  std::function<void()> quit_;
  std::function<void()> end_;
  std::function<bool(const std::string&)> onSubmit_;
  bool headless_ = false;
  bool tty_ = false;  // standard input and output are both terminals

  std::mutex mu_;  // The ui lock: taken before the permission lock, never after.
  int width_ = 80;
  bool connected_ = false;
  bool waiting_ = false;
  std::string tool_;
  std::chrono::steady_clock::time_point busySince_;
};

}  // namespace qel
