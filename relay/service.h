// The relay's protocol without HTTP: every endpoint of the host and of the
// agent as one member that takes the call and gives the answer. The server
// (server.cpp) only moves calls in and answers out, so tests can drive this
// directly. State lives in the Store; what only matters while the process
// runs (held polls, agents on the line, failed joins) lives here.
//
// Thread-safe: every member may run on any number of threads at once. The
// long calls (next, agentReply, agentEvents) start as a HeldCall the server
// keeps beside a timer and looks at again when the change listener names its
// session; their blocking forms wait on a condition variable (for tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts.h"
#include "call.h"
#include "device_check.h"
#include "store.h"

namespace qel::relay {

class DownloadFiles;

struct ServiceOptions {
  std::string publicUrl;      // base URL the join script names; set by the server
  std::string downloadDir;    // /dl/ and /version.json; empty: the programs in programDir
  std::string programDir;     // without downloadDir: its qel-host and qel are offered
  Accounts accounts;          // off: every session is anonymous
  bool allowUnsigned = false; // accept registrations without a device signature
  std::chrono::milliseconds pollHold{25000};  // below the host's 40-second poll limit
  std::chrono::seconds agentOnlineFor{60};    // after the agent's last call
  int64_t maxQueuedRequests = 64;
  int64_t maxSessionsPerDevice = 50;
  int64_t keepEvents = 500;
  size_t maxSmallBody = 1 << 20;     // register, event, feedback, join
  size_t maxBody = 64u << 20;        // requests and replies (files travel in them)
  int maxFailedJoinsPerMinute = 20;  // per address
  // Seconds since 1970; replaced by tests to move the clock.
  std::function<int64_t()> now;
};

// A call held until its session changes or its deadline passes.
class HeldCall {
 public:
  using Clock = std::chrono::steady_clock;
  HeldCall(int64_t sessionId, Clock::time_point deadline) : sessionId_(sessionId), deadline_(deadline) {}
  virtual ~HeldCall() = default;  // lets go of what the call holds (the poll, the agent's presence)

  // The answer once there is one; always one at the deadline or at shutdown.
  // REQUIRES: not on two threads at once.
  virtual std::optional<Answer> check() = 0;
  // The one kind of change that can answer it (beside any change of the
  // session itself): "request", "event" or "reply:<id>".
  virtual std::string topic() const = 0;

  int64_t sessionId() const { return sessionId_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  int64_t sessionId_;
  Clock::time_point deadline_;
};

class RelayService {
 public:
  // An answer now, or a call to hold.
  struct Started {
    std::optional<Answer> answer;
    std::unique_ptr<HeldCall> held;
  };

  RelayService(std::unique_ptr<Store> store, ServiceOptions options);
  ~RelayService();

  const ServiceOptions& options() const { return options_; }

  // Called with a session's id after anything that may answer its held calls,
  // with the topic of the change ("request", "event", "reply:<id>"; empty for
  // a change of the session itself: a resume, the close). Set before serving.
  using ChangeListener = std::function<void(int64_t sessionId, const std::string& topic)>;
  void setChangeListener(ChangeListener listener) { changed_ = std::move(listener); }

  // Before a large body is read: nullopt when the call's bearer token is a
  // known host token (`host`) or agent token, else the refusal.
  std::optional<Answer> checkBearer(const Call& c, bool host);

  // Host side.
  Answer registerHost(const Call& c);
  Answer resume(const Call& c);
  Started startNext(const Call& c);
  Answer next(const Call& c) { return await(startNext(c)); }
  Answer reply(const Call& c);
  Answer event(const Call& c);
  Answer feedback(const Call& c);
  Answer close(const Call& c);
  Answer whoami(const Call& c);

  // Agent side.
  Answer agentJoin(const Call& c);
  Answer agentSubmit(const Call& c);
  Started startAgentReply(const Call& c, const std::string& requestId);
  Started startAgentEvents(const Call& c);
  Answer agentReply(const Call& c, const std::string& requestId) { return await(startAgentReply(c, requestId)); }
  Answer agentEvents(const Call& c) { return await(startAgentEvents(c)); }
  Answer agentStatus(const Call& c);
  Answer joinScript(const Call& c, const std::string& code);

  // Plain files.
  Answer health() const;
  Answer versionJson() const;
  Answer download(const std::string& name) const;
  Answer installScript() const;

  // Ends every held call at once (answering as if its time were up); the
  // server calls it before stopping.
  void shutdown();

 private:
  class AgentCall;
  class HeldPoll;
  class HeldReply;
  class HeldEvents;

  // What only this process knows about a session.
  struct Live {
    std::condition_variable changed;  // requests, replies, events, close, resume
    uint64_t changes = 0;             // counts them, so a waiter misses none
    bool polling = false;             // a host poll is held
    uint64_t resumes = 0;             // a resume sends the held poll away
    int agentCalls = 0;               // agent calls being served
    std::chrono::steady_clock::time_point agentSeen{};
    std::chrono::steady_clock::time_point hostSeen{};
  };

  // The session of a host call, after its token and device signature; or the answer.
  std::optional<SessionRecord> authHost(const Call& c, Answer& refusal, int unknownStatus = 401);
  // The device proof of a call, with its nonce checked; nullopt with the
  // refusal filled, or a proof with an empty key for an unsigned call.
  std::optional<DeviceProof> proveDevice(const Call& c, Answer& refusal);
  std::optional<SessionRecord> authAgent(const Call& c, Answer& refusal);
  bool agentOnlineLocked(const Live& live) const;
  bool hostOnlineLocked(const Live& live) const;
  void notify(int64_t sessionId, const std::string& topic = "");
  // The blocking form of a held call: waits on this thread for its answer.
  Answer await(Started started);
  bool tooManyFailedJoins(const std::string& addr);
  void noteFailedJoin(const std::string& addr);
  int64_t now() const { return options_.now(); }

  std::unique_ptr<Store> store_;
  ServiceOptions options_;
  std::unique_ptr<DownloadFiles> downloads_;  // thread-safe itself
  ChangeListener changed_;  // set before serving, then only read

  std::mutex mu_;  // guards the members below; taken before the store's own lock
  std::map<int64_t, Live> live_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> failedJoins_;
  int64_t noncesPurgedAt_ = 0;
  bool stopping_ = false;
};

}  // namespace qel::relay
