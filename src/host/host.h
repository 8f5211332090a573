// The one session host of the process: relay connection, working folder, the
// user's input queue, background jobs, read memo, terminal and flags. Created
// once at start-up and shared by every thread; the fields set at start-up are
// not changed afterwards (`token` is set while connecting, before the loop).
// Its member functions live in the files of their concern.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/inbox.h"
#include "ops/bg_jobs.h"
#include "ops/op_result.h"
#include "ops/read.h"
#include "perms/control.h"
#include "proto/records.h"
#include "sys/http_client.h"

namespace qel {

class Ui;
class EngineState;

class Host {
 public:
  Host();
  ~Host();

  std::string relay;  // base URL without trailing "/"
  std::string token;  // bearer credential of the connected session
  std::string dir;    // absolute working folder
  HttpClient http{std::chrono::seconds(60)};
  Inbox input;  // the user's messages (64) and the background signal
  // A job's end rings the background signal and wakes bg-wait.
  BgJobs jobs{[this] {
    input.ringBackground();
    input.notifyAll();
  }};
  ReadMemo reads;  // ranges the agent has seen, with their file stamps
  std::unique_ptr<Ui> ui;
  std::atomic<bool> ending{false};     // endSession is running; the poll stays quiet
  std::atomic<bool> connected{false};  // the last contact with the relay succeeded
  std::string key;                     // account key, possibly empty
  bool newKey = false;                 // -key was given: save it after registering
  bool daemon = false;                 // machine-agent mode
  Control ctl;                         // permission mode and open questions
  std::shared_ptr<EngineState> eng;    // the app engine's launched sessions; empty otherwise
  std::chrono::seconds replyPatience{120};  // how long send() retries a reply through a relay outage

  // Relay calls (relay_calls.cpp).
  void post(const Fields& event);
  void event(const std::string& source, const std::string& text);
  // Posts the reply; through a relay outage it tries again with the poll's
  // backoff for replyPatience, on the caller's thread.
  void send(Response reply);
  // A relay call with the session's headers; signed when the identity can be read.
  HttpRequest sessionCall(const std::string& method, const std::string& path, std::string body = "") const;

  // Connecting and ending (connect.cpp).
  void connect(bool isNew);
  bool resume();
  void registerSession();
  void announce(const std::string& owner, const std::string& web, bool resumed);
  [[noreturn]] void detach();
  [[noreturn]] void endSession();

  // The request loop and dispatcher (loop.cpp, dispatch.cpp, wait.cpp).
  [[noreturn]] void loop();
  void handle(Request request);
  std::vector<std::string> drainInput();
  void wait(const std::string& message, int64_t timeout, Response& reply);
  // bg-wait: the first of a job's end, the user's message (put back) or the limit (bg_wait.cpp).
  OpResult bgWait(const std::vector<std::string>& args);

  // Permissions and questions (src/perms/).
  void setMode(const std::string& name, const std::string& by);  // an unknown name changes nothing
  void publishSettings();
  void webSettings(const Request& request);
  void webAnswer(const Request& request);
  // Empty when the operation may run, else the refusal for the agent.
  std::string permit(const Request& request);
  std::shared_ptr<Ask> openAsk(const std::string& kind, const std::string& title, const std::string& text,
                               const std::vector<std::string>& options);
  // False when no question with this id is open; the first answer wins.
  bool resolve(const std::string& id, const Decision& decision);
  void announceAnswer(const std::string& id, const Decision& decision);
  // The oldest open question, the one the next typed line answers, as one line
  // of the agent's raw text (title, and a plan's or confirm's first line); ""
  // when none is open. Takes the permission lock.
  std::string openQuestionLine() const;
  std::optional<Decision> await(Ask& ask, std::chrono::seconds limit);
  // The ui's submit callback: true when the line was a command or an answer.
  bool onSubmit(const std::string& text);
  void sendFeedback(const std::string& feedback);
  std::string plan(const Request& request);
  std::string confirm(const Request& request);
};

// Work that may block (an event posted to the relay, a line the user typed)
// on a thread of its own; when none can be had it is dropped (and traced)
// rather than done in the caller's place.
void inBackground(std::function<void()> work);

// The pairing instruction for the agent, in Simplified Chinese in every language.
std::string joinMessage(const std::string& relay, const std::string& code);

}  // namespace qel
