/*
 * Implements the RelayService members that tie the endpoints together: construction, change
 * wake-ups, the per-session Live bookkeeping of held calls, token and device-signature checks,
 * presence and the periodic sweep. A change goes through notify(), which wakes this process's
 * waiters via wake() and publishes it through the store; the store's subscription calls wake() for
 * changes other processes publish. wake() bumps the session's change counter under mu_, then calls
 * the change listener outside the lock. await() blocks a held call until that counter moves or its
 * deadline passes. After a failed lookup, storeFailed() decides between a 503 and a plain refusal.
 */
#include "service.h"

#include <algorithm>
#include <charconv>

#include "download_files.h"
#include "secrets.h"

namespace qel::relay {

namespace {

// Host sightings are written to the store at most this often: a session
// expires after days, and a write per poll would cost every poll.
constexpr int64_t kSeenEverySeconds = 600;
// A joined agent's last call, as the console lists it, is written at most this often.
constexpr int64_t kAgentSeenEverySeconds = 60;
// What one sweep may end and remove; the rest waits for the next one.
constexpr int64_t kSweepBatch = 500;

}  // namespace

// The refusal when rememberNonce turns a signature's nonce down and the store itself did not fail;
// tests look for "already used" in it.
const char* const RelayService::kReplayedCall = "this device signature was already used (replayed call)";

Answer RelayService::storeUnavailable() {
  return {503, "the relay cannot reach its database right now; try again shortly"};
}

// The member order makes options_ moved in before downloads_ reads its directories. Failed joins
// are counted in 60-second windows, registrations and joins in 3600-second ones.
RelayService::RelayService(std::unique_ptr<Store> store, ServiceOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      downloads_(std::make_unique<DownloadFiles>(options_.downloadDir, options_.programDir)),
      guesses_(options_.maxFailedJoinsPerMinute, 60),
      registrations_(options_.maxRegistrationsPerHour, 3600),
      joins_(options_.maxJoinsPerHour, 3600) {
  // Without a given clock the relay uses wall-clock seconds since the epoch; tests put in their
  // own to skip ahead.
  if (!options_.now)
    options_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  // The callback captures this, so shutdown(), which runs from the destructor, unsubscribes before
  // the service goes away.
  store_->subscribe([this](int64_t sessionId, const std::string& topic) { wake(sessionId, topic); });
}

// Waiters blocked in await() are woken, and the store stops calling back into this object.
RelayService::~RelayService() { shutdown(); }

void RelayService::setChangeListener(ChangeListener listener) {
  std::lock_guard lock(mu_);
  // The listener is kept behind a shared pointer to const, so wake() can copy the pointer under
  // mu_ and call it after unlocking; a listener replaced meanwhile stays alive for the call
  // already under way.
  changed_ = std::make_shared<const ChangeListener>(std::move(listener));
}

void RelayService::shutdown() {
  store_->subscribe({});  // other processes' changes no longer wake anything here
  std::lock_guard lock(mu_);
  // Set before the counters move; later wake() calls return early, and each blocking await
  // re-checks its call, which answers at shutdown.
  stopping_ = true;
  for (auto& [id, live] : live_) {
    ++live.changes;
    live.changed.notify_all();
  }
}

void RelayService::notify(int64_t sessionId, const std::string& topic) {
  // Local waiters are woken first; publish lets other relay processes on a shared store hear the
  // change.
  wake(sessionId, topic);
  store_->publish(sessionId, topic);
}

void RelayService::wake(int64_t sessionId, const std::string& topic) {
  std::shared_ptr<const ChangeListener> changed;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Session id 0 means any session may have changed, so every Live entry is bumped.
    if (sessionId == 0) {
      for (auto& [id, live] : live_) {
        ++live.changes;
        live.changed.notify_all();
      }
    } else if (auto it = live_.find(sessionId); it != live_.end()) {
      // No entry: nothing of this process waits on the session (a blocking
      // wait makes its entry first), and another process's changes add none.
      ++it->second.changes;
      it->second.changed.notify_all();
    }
    changed = changed_;
  }
  // The listener runs without mu_ held, so it may call back into the service without blocking on
  // this non-recursive mutex.
  if (changed && *changed) (*changed)(sessionId, topic);
}

void RelayService::noteAgentSeen(int64_t sessionId) {
  // Only a shared store needs the agent's presence written; a single process answers from live_
  // alone.
  if (!store_->shared()) return;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // operator[] creates the session's entry when it is missing, with a zero time that always
    // passes the check below.
    Live& live = live_[sessionId];
    // At most one presence write per session every 5 seconds of steady time, however often the
    // agent calls.
    if (now - live.agentSeenShared < std::chrono::seconds(5)) return;
    live.agentSeenShared = now;
  }
  store_->noteAgentSeen(sessionId, this->now());
}

// An answer given at once is returned as is; otherwise the call is checked, and if it has no
// answer the thread sleeps until the session's counter moves or the deadline passes, then checks
// again.
Answer RelayService::await(Started started) {
  if (started.answer) return std::move(*started.answer);
  HeldCall& held = *started.held;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      // The counter is read before check(): a change landing between check() and the wait moves
      // it, so the wait predicate is already true and no wake-up is lost.
      seen = live_[held.sessionId()].changes;
    }
    if (std::optional<Answer> a = held.check()) {
      started.held.reset();  // lets go of the poll before the answer leaves
      return std::move(*a);
    }
    std::unique_lock lock(mu_);
    Live& live = live_[held.sessionId()];
    // A reference into std::map stays valid when other sessions' entries are inserted while this
    // thread waits.
    live.changed.wait_until(lock, held.deadline(), [&] { return live.changes != seen; });
  }
}

// The bearer is looked up by its SHA-256 hex; for a host the hash is compared again with
// sameSecret. When the lookup finds nothing, a failed store gives 503 rather than 401, so a client
// is not told its token is unknown during an outage.
std::optional<Answer> RelayService::checkBearer(const Call& c, bool host) {
  if (c.bearer.empty()) return Answer{401, host ? "missing host token" : "missing agent token"};
  std::string hash = sha256Hex(c.bearer);
  if (host) {
    std::optional<SessionRecord> s = store_->sessionByHostToken(hash);
    if (s && sameSecret(hash, s->hostTokenHash)) return std::nullopt;
    if (storeFailed()) return storeUnavailable();
    return Answer{401, "unknown host token"};
  }
  if (store_->sessionOfAgentToken(hash)) return std::nullopt;
  if (storeFailed()) return storeUnavailable();
  return Answer{401, "unknown agent token"};
}

bool RelayService::agentOnlineLocked(const Live& live) const {
  // A default time point means never seen. With agentOnlineFor at 60s, an agent last seen 59s ago
  // counts as online and one seen 61s ago does not; an agent call being served always counts.
  return live.agentCalls > 0 || (live.agentSeen != std::chrono::steady_clock::time_point{} &&
                                 std::chrono::steady_clock::now() - live.agentSeen < options_.agentOnlineFor);
}

bool RelayService::hostOnlineLocked(const Live& live) const {
  // The host counts as online while a poll is held, or within the same agentOnlineFor window after
  // it was last seen.
  return live.polling || (live.hostSeen != std::chrono::steady_clock::time_point{} &&
                          std::chrono::steady_clock::now() - live.hostSeen < options_.agentOnlineFor);
}

RelayService::Online RelayService::online(int64_t sessionId) {
  Online o;
  {
    std::lock_guard lock(mu_);
    const Live& live = live_[sessionId];
    o.host = hostOnlineLocked(live);
    o.agent = agentOnlineLocked(live);
  }
  // The store is read only when a side is still offline and other processes may be serving it.
  if ((o.host && o.agent) || !store_->shared()) return o;
  Presence seen = store_->presence(sessionId, now());
  // Store times are epoch seconds and 0 means never. With 60s: now 1000 and seen at 950 is online,
  // seen at 930 is not.
  auto lately = [&](int64_t at) { return at != 0 && now() - at < options_.agentOnlineFor.count(); };
  o.host = o.host || lately(seen.hostSeen);
  o.agent = o.agent || lately(seen.agentSeen);
  return o;
}

// kNotFound from the signature check means the call carries no signature: a proof with an empty
// key comes back, and each caller decides whether that is enough. Any other failure is a 401 with
// the check's message.
std::optional<DeviceProof> RelayService::proveDevice(const Call& c, Answer& refusal) {
  int64_t t = now();
  Result<DeviceProof> proof = checkDeviceSignature(c.device, c.method, c.path, c.body, t);
  if (!proof.ok()) {
    if (proof.status().code() == Code::kNotFound) return DeviceProof{};
    refusal = {401, proof.status().message()};
    return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    // The relay clock gates this, so the store is purged at most once per 60 seconds, whichever
    // thread gets there first.
    if (t - noncesPurgedAt_ >= 60) {  // nonces older than the window can no longer pass the time check
      store_->forgetNoncesBefore(t - 2 * kSignatureWindowSeconds);
      noncesPurgedAt_ = t;
    }
  }
  // This runs after the signature check, so only a signature that has passed it spends a nonce. A
  // second use is refused, here or, on a shared store, on another relay.
  if (!store_->rememberNonce(proof->key, proof->nonce, proof->timestamp)) {
    refusal = storeFailed() ? storeUnavailable() : Answer{401, kReplayedCall};
    return std::nullopt;
  }
  return *proof;
}

// The steps are token, store failure, hash match, device proof (which spends the nonce), then the
// session's device binding. unknownStatus lets a caller answer an unknown token with something
// other than 401; resume gets 404 in the tests.
std::optional<SessionRecord> RelayService::authHost(const Call& c, Answer& refusal, int unknownStatus) {
  if (c.bearer.empty()) {
    refusal = {401, "missing host token"};
    return std::nullopt;
  }
  std::string hash = sha256Hex(c.bearer);
  std::optional<SessionRecord> session = store_->sessionByHostToken(hash);
  if (!session && storeFailed()) {
    refusal = storeUnavailable();
    return std::nullopt;
  }
  if (!session || !sameSecret(hash, session->hostTokenHash)) {
    refusal = {unknownStatus, "unknown host token"};
    return std::nullopt;
  }
  std::optional<DeviceProof> proof = proveDevice(c, refusal);
  if (!proof) return std::nullopt;
  // A session registered without a device key accepts unsigned calls; one with a key needs that
  // key and the same device id.
  if (!session->deviceKey.empty()) {
    if (proof->key.empty()) {
      refusal = {401, "this session needs the device signature of the computer that started it"};
      return std::nullopt;
    }
    if (!sameSecret(proof->key, session->deviceKey) || proof->deviceId != session->deviceId) {
      refusal = {401, "this session belongs to another computer"};
      return std::nullopt;
    }
  }
  return session;
}

// An empty bearer skips the lookup. A token whose agent or session is missing falls into the same
// refusal: 503 when the store failed, else 401 worded for a missing or an unknown token.
std::optional<SessionRecord> RelayService::authAgent(const Call& c, Answer& refusal) {
  std::optional<AgentRecord> agent;
  if (!c.bearer.empty()) agent = store_->agentOfToken(sha256Hex(c.bearer));
  std::optional<SessionRecord> session = agent ? store_->sessionById(agent->sessionId) : std::nullopt;
  if (!session) {
    refusal = storeFailed() ? storeUnavailable()
                            : Answer{401, c.bearer.empty() ? "missing agent token" : "unknown agent token"};
    return std::nullopt;
  }
  {
    std::lock_guard lock(mu_);
    // Local presence is refreshed on every agent call; the shared and stored copies below are
    // throttled.
    live_[session->id].agentSeen = std::chrono::steady_clock::now();
  }
  noteAgentSeen(session->id);
  // With lastSeenAt 1000, a call at 1059 writes nothing and one at 1060 writes; a failed write is
  // ignored because the call itself stands.
  if (int64_t t = now(); t - agent->lastSeenAt >= kAgentSeenEverySeconds) (void)store_->touchAgent(agent->id, t);
  return session;
}

std::string RelayService::clientOf(const Call& c) const {
  // The forwarded address counts only through the configured trusted proxies; the tests show an
  // untrusted peer is counted by its own address.
  return options_.trustedProxies.clientOf(c.remoteAddr, c.forwardedFor);
}

std::string RelayService::limitKeyOf(const Call& c) const { return limitKey(clientOf(c)); }

void RelayService::sawHost(const SessionRecord& s) {
  // With kSeenEverySeconds 600, a host polling every few seconds costs one store write per ten
  // minutes.
  int64_t t = now();
  if (t - s.lastSeenAt >= kSeenEverySeconds) (void)store_->touchSession(s.id, t);
}

// Each pass ends at most kSweepBatch sessions and removes at most kSweepBatch; anything left is
// handled by a later sweep. Ending comes before removing, so a session ended here keeps its full
// closedGrace.
RelayService::Swept RelayService::sweep() {
  int64_t t = now();
  Swept swept;
  std::vector<int64_t> ended = store_->closeIdleSessions(t - options_.sessionIdle.count(), t, kSweepBatch);
  for (int64_t id : ended) {
    // Integer days: a sessionIdle of 2592000 seconds reads "no host for 30 days".
    auditExpired(id, "no host for " + std::to_string(options_.sessionIdle.count() / 86400) + " days");
    notify(id);  // held calls of the session answer 410
  }
  std::vector<int64_t> removed = store_->removeClosedSessions(t - options_.closedGrace.count(), t, kSweepBatch);
  {
    std::lock_guard lock(mu_);
    for (int64_t id : removed) {
      auto it = live_.find(id);
      // An entry a held call still looks at stays: a few bytes.
      if (it != live_.end() && !it->second.polling && it->second.agentCalls == 0) live_.erase(it);
    }
  }
  store_->forgetConsoleOwnersBefore(t);  // expired account sign-ins
  guesses_.prune(t);
  registrations_.prune(t);
  joins_.prune(t);
  // The counts let callers and tests see what one pass did.
  swept.ended = ended.size();
  swept.removed = removed.size();
  return swept;
}

Answer RelayService::health() const { return {200, "ok\n"}; }

// A missing key, a negative number, or text with anything beyond the digits ("12x", "-1", "")
// gives the fallback; "25" gives 25.
int64_t queryNumber(const Call& c, const std::string& key, int64_t fallback) {
  auto it = c.query.find(key);
  if (it == c.query.end()) return fallback;
  int64_t value = 0;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0 ? value : fallback;
}

}  // namespace qel::relay
