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
//
// On a shared store (several relay processes on one database) the facts that
// cross processes are checked against the store as well: the one held poll
// of a session, when the host and the agent were last seen, and the changes
// other processes announce, which wake this process's calls as its own do.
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
#include <string_view>
#include <vector>

#include "accounts.h"
#include "audit.h"
#include "call.h"
#include "client_address.h"
#include "device_check.h"
#include "rate_limit.h"
#include "store.h"

namespace qel {
struct Request;
struct Response;
}  // namespace qel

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
  // A reply stays fetchable this long after its first delivery, or after the
  // agent's acknowledgement when that comes later; then it is dropped.
  std::chrono::seconds replyGrace{300};
  int64_t maxQueuedRequests = 64;
  int64_t maxSessionsPerDevice = 50;
  int64_t keepEvents = 500;
  size_t maxSmallBody = 1 << 20;     // register, event, feedback, join
  size_t maxBody = 64u << 20;        // requests and replies (files travel in them)
  int maxFailedJoinsPerMinute = 20;  // wrong pairing codes and account keys, per client address
  int maxRegistrationsPerHour = 60;  // per client address
  int maxJoinsPerHour = 60;          // per session: each keeps a token and an audit entry
  int64_t maxOpenSessions = 10000;   // on the whole relay
  std::chrono::seconds sessionIdle{30 * 24 * 3600};  // a session whose host stays away this long ends
  std::chrono::seconds closedGrace{3600};  // an ended session's last replies stay fetchable, then it is removed
  std::chrono::seconds sweepEvery{60};     // how often the server looks for sessions to end or remove
  std::chrono::seconds consoleAccountFor{12 * 3600};  // a console signed in with an account key, then signed out
  std::chrono::milliseconds machineCallWait{40000};  // the console waits this long for a machine's answer
  TrustedProxies trustedProxies;     // their X-Forwarded-For names the client
  // Seconds since 1970; replaced by tests to move the clock.
  std::function<int64_t()> now;
};

// The most sessions (machines among them) the console lists for one account.
inline constexpr int64_t kMaxAccountSessions = 200;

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
  void setChangeListener(ChangeListener listener);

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
  // The agent has the reply: it is kept for options().replyGrace, then dropped.
  Answer agentAck(const Call& c, const std::string& requestId);
  Answer agentEvents(const Call& c) { return await(startAgentEvents(c)); }
  Answer agentStatus(const Call& c);
  Answer joinScript(const Call& c, const std::string& code);

  // The session's audit trail (audit.h). `audit` records one entry now: a
  // kind of audit.h, a detail that holds no secret, the caller's address
  // (c.remoteAddr; empty for what the relay does by itself). The call it
  // records stands even when the store cannot keep the entry.
  void audit(int64_t sessionId, std::string_view what, std::string_view detail, std::string_view address);
  // A session that ended by itself (the relay's expiry) records it here, after closing it.
  void auditExpired(int64_t sessionId, std::string_view why) { audit(sessionId, kAuditExpire, why, ""); }
  // The entries after `after` (an entry's seq; 0: from the first), oldest
  // first, at most `limit` (capped at kMaxAuditPage). For the session's user
  // (the web console) and the operator.
  std::vector<AuditEntry> auditTrail(int64_t sessionId, int64_t after = 0,
                                     int64_t limit = kMaxAuditPage);
  // The web console (console/console_calls.cpp): a browser signs in with the
  // session's one-time link and its cookie then opens the session's events,
  // status and audit trail and sends the user's requests ("input", "answer",
  // "settings", stop) or ends the session.
  // A fresh one-time sign-in address for the session (the last one is spent);
  // empty without a public URL or when it cannot be stored.
  std::string consoleLink(int64_t sessionId);
  // The console is served over HTTPS: its cookie is Secure and __Host-.
  bool secureConsole() const;
  Answer consoleSignIn(const Call& c);
  Answer consoleMe(const Call& c);
  Answer consoleStatus(const Call& c, int64_t sessionId);
  Started startConsoleEvents(const Call& c, int64_t sessionId);
  Answer consoleEvents(const Call& c, int64_t sessionId) { return await(startConsoleEvents(c, sessionId)); }
  // `action` is "input", "answer", "settings", "stop", "end", "rotate" (a new
  // pairing code), "revoke" (every agent token of the session stops, and a
  // new pairing code) or "revoke-agent" (the token of the agent
  // {"agent": id} stops, the others go on, and a new pairing code).
  Answer consoleAct(const Call& c, int64_t sessionId, const std::string& action);
  Answer consoleAudit(const Call& c, int64_t sessionId);
  // The session's joined agents, newest first, revoked ones too.
  Answer consoleAgents(const Call& c, int64_t sessionId);
  // Before a large body is read: nullopt when the call may change the session.
  std::optional<Answer> checkConsole(const Call& c, int64_t sessionId);
  // The console signed in with an account key (console/console_account.cpp,
  // only with -keys): the browser opens every session and machine of that
  // owner until the grant expires or it signs out. `consoleAccount` lists the
  // owner's sessions and machines; a machine call asks a machine's daemon to
  // browse ("ls"), "start" or "wake" a session, or "ping", and answers with
  // the daemon's output once it replies (within options().machineCallWait).
  Answer consoleAccountSignIn(const Call& c);
  Answer consoleSignOut(const Call& c);
  Answer consoleAccount(const Call& c);
  Started startMachineCall(const Call& c, int64_t sessionId);
  Answer machineCall(const Call& c, int64_t sessionId) { return await(startMachineCall(c, sessionId)); }
  // What the console shows of the agent's work: each request as it is queued
  // and each reply as it comes, kept among the session's events.
  void noteRequest(int64_t sessionId, const Request& request);
  void noteReply(int64_t sessionId, const Response& response);

  // Plain files.
  Answer health() const;
  Answer versionJson() const;
  Answer download(const std::string& name) const;
  Answer installScript() const;

  // Ends every held call at once (answering as if its time were up); the
  // server calls it before stopping.
  void shutdown();

  // One bounded pass of expiry: ends sessions whose host has been away for
  // `sessionIdle`, removes those ended `closedGrace` ago, forgets old tries.
  // The server runs it every `sweepEvery` on a thread of its own.
  struct Swept {
    size_t ended = 0;
    size_t removed = 0;
  };
  Swept sweep();

 private:
  class AgentCall;
  class HeldPoll;
  class HeldReply;
  class HeldEvents;
  class HeldConsoleEvents;
  class HeldMachineCall;

  // The refusal of a device signature seen before.
  static const char* const kReplayedCall;
  // The answer when the store could not be asked: "try again", never "no such session".
  static Answer storeUnavailable();
  bool storeFailed() const { return store_->lastCallFailed(); }

  // What only this process knows about a session.
  struct Live {
    std::condition_variable changed;  // requests, replies, events, close, resume
    uint64_t changes = 0;             // counts them, so a waiter misses none
    bool polling = false;             // a host poll is held
    uint64_t polls = 0;               // polls started; a newer one takes over a held one
    uint64_t resumes = 0;             // a resume sends the held poll away
    int agentCalls = 0;               // agent calls being served
    std::chrono::steady_clock::time_point agentSeen{};
    std::chrono::steady_clock::time_point hostSeen{};
    std::chrono::steady_clock::time_point agentSeenShared{};  // last written to a shared store
  };

  // The session of a host call, after its token and device signature; or the answer.
  std::optional<SessionRecord> authHost(const Call& c, Answer& refusal, int unknownStatus = 401);
  // The device proof of a call, with its nonce checked; nullopt with the
  // refusal filled, or a proof with an empty key for an unsigned call.
  std::optional<DeviceProof> proveDevice(const Call& c, Answer& refusal);
  std::optional<SessionRecord> authAgent(const Call& c, Answer& refusal);
  // The session of a console call, after its cookie (and, for a call that
  // changes something, its origin and console token); or the refusal.
  // `byAccount`, when given, says whether only the account sign-in opened it.
  std::optional<SessionRecord> authConsole(const Call& c, int64_t sessionId, bool changes, Answer& refusal,
                                           bool* byAccount = nullptr);
  // The account a console login (the hash of its cookie) is signed in as,
  // while its grant lasts and the -keys file still lists the owner.
  std::optional<ConsoleOwner> consoleAccountOf(const std::string& loginHash);
  // A new console cookie for the browser of `c`, holding what its earlier
  // cookie had opened (its sessions, and its account unless `owner` is given)
  // and `session`. Every sign-in makes a new cookie, so one planted
  // beforehand by a neighbouring site never gains anything.
  Result<std::string> newConsoleLogin(const Call& c, std::optional<int64_t> session,
                                      std::optional<ConsoleOwner> owner);
  bool agentOnlineLocked(const Live& live) const;
  bool hostOnlineLocked(const Live& live) const;
  // Whether the host and the agent of a session were seen lately: this
  // process's view, then a shared store's (another process may serve the
  // other side), read once for both.
  struct Online {
    bool host = false, agent = false;
  };
  Online online(int64_t sessionId);
  void notify(int64_t sessionId, const std::string& topic = "");
  // A change this process must look at: its own, or one another process
  // announced (sessionId 0: any session may have changed).
  void wake(int64_t sessionId, const std::string& topic);
  // On a shared store: the agent was seen now (written at most every few seconds).
  void noteAgentSeen(int64_t sessionId);
  // The blocking form of a held call: waits on this thread for its answer.
  Answer await(Started started);
  // The address the call comes from, as the audit trail names it.
  std::string clientOf(const Call& c) const;
  // What its tries are counted against (an IPv6 client's /64).
  std::string limitKeyOf(const Call& c) const;
  // The host is still there: its session does not expire yet.
  void sawHost(const SessionRecord& s);
  // Drops the replies past their grace, at most once a minute.
  void forgetOldReplies();
  int64_t now() const { return options_.now(); }

  std::unique_ptr<Store> store_;
  ServiceOptions options_;
  std::unique_ptr<DownloadFiles> downloads_;  // thread-safe itself
  std::mutex mu_;  // guards the members below; taken before the store's own lock
  std::shared_ptr<const ChangeListener> changed_;
  std::map<int64_t, Live> live_;
  int64_t noncesPurgedAt_ = 0;
  int64_t repliesPurgedAt_ = 0;
  bool stopping_ = false;

  RateLimit guesses_;        // wrong pairing codes and account keys
  RateLimit registrations_;  // new sessions
  RateLimit joins_;          // joins, by session id
  std::mutex registerMu_;    // a registration's counts and its new row are one step; before the store's lock
};

}  // namespace qel::relay
