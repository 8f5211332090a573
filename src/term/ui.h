// The user's terminal for the whole life of a session host. Everything shown
// goes through print/activity so that blocks of different threads never
// interleave. In a terminal, input is read key by key into a line editor
// below a live status area; when standard input or output is not a terminal,
// colours are stripped and input is read as whole lines (the plain reader).
// Thread-safe: every member takes mu_ unless its name ends in Locked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/line_editor.h"
#include "term/live_area.h"

namespace qel {

class RawInput;

// The host's input queue as the ui uses it.
struct InputSink {
  std::function<bool(std::string)> offer;  // without waiting; false when full (dropped)
  std::function<void(std::string)> put;    // waits while full
};

class Ui {
 public:
  // `quit` detaches and `end` ends the session; neither returns.
  Ui(InputSink input, std::function<void()> quit, std::function<void()> end);
  ~Ui();

  // Set by start-up before start(). onSubmit gets every trimmed, non-empty line
  // but "/end", and returns true when it consumed it. In a terminal it runs
  // under the ui lock: it must not block nor call the ui.
  void setOnSubmit(std::function<bool(const std::string&)> onSubmit) { onSubmit_ = std::move(onSubmit); }
  void setHeadless(bool headless) { headless_ = headless; }
  // Set by start-up before start(): the open question the next submitted line
  // answers, as one line of the agent's text (empty when none). Called under
  // the ui lock, so it may take the permission lock but nothing before it.
  void setQuestion(std::function<std::string()> question) { question_ = std::move(question); }

  // Starts reading the user's input (nothing when headless).
  void start();
  // Gives the terminal back as start() found it; called before every way out
  // of the process. Nothing is drawn afterwards.
  void restore();
  // Job control. suspend() gives the terminal back as restore() does, before
  // the process stops; resume() takes it again and redraws once the process
  // runs in the foreground. In the background the terminal stays the shell's
  // and blocks print as plain lines, as any background job's output does.
  void suspend();
  void resume();

  // Shows a block of text; one line break is added after it.
  void print(std::string_view text);
  // One block per operation: marker, bold title, (argument), hooked body lines.
  // The argument is the agent's text and is made visible here; the body lines
  // are shown as given, so the agent's text in them must be visible() already.
  void activity(std::string_view title, std::string_view arg, const std::vector<std::string>& lines, bool failed);
  void setConnected();
  void markJoined();
  void setWaiting(bool waiting);
  void setTool(std::string tool);

  bool tty() const { return tty_; }

 private:
  void write(std::string_view bytes);  // REQUIRES: mu_ held, or no other thread writes yet
  void printLocked(std::string_view text);
  void clearLocked();
  void redrawLocked();
  void readWidthLocked();
  void takeTerminalLocked();
  void resumeLocked();
  bool waitForeground();  // the key reader, refused by a terminal it does not own; false: no terminal
  void submitLocked();
  bool ctrlCLocked();  // true: detach
  bool offerLocked(std::string text);  // false: dropped, and said so

  // Thread bodies; each lives until the process ends (the key reader and the
  // plain reader end it themselves at end of input).
  void keyLoop();
  void resizeLoop();
  void spinnerLoop();
  void plainInput();

  InputSink input_;
  std::function<void()> quit_;
  std::function<void()> end_;
  std::function<bool(const std::string&)> onSubmit_;
  std::function<std::string()> question_;
  bool headless_ = false;
  bool tty_ = false;  // standard input and output are both terminals

  std::mutex mu_;  // The ui lock: taken before the permission lock, never after.
  std::unique_ptr<RawInput> raw_;
  bool live_ = false;  // the terminal is ours (raw input, bracketed paste) and the live area drawn
  bool suspended_ = false;  // the terminal is the shell's until the process runs in the foreground again
  std::condition_variable foreground_;  // resume() took the terminal again; the key reader waits for it
  bool restored_ = false;  // the process is on its way out: nothing more is shown
  LineEditor editor_;
  LiveArea area_;
  bool stale_ = false;  // the text changed during a paste and is not drawn yet
  int width_ = 80;
  int height_ = 0;  // 0 until known
  bool connected_ = false;
  bool waiting_ = false;
  std::string tool_;
  std::chrono::steady_clock::time_point busySince_;
  int frame_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastCtrlC_;
};

}  // namespace qel
