/*
 * Applies deadlines, notices clients that left, and carries out the budget's evictions, with one
 * thread per watch. The server's calls change entries_ and budget_ under mu_ and wake the thread
 * when it would otherwise sleep past something new. The thread gathers what is due or gone, shuts
 * sockets under the lock and runs callbacks outside it. A shut entry stays in the map, taking no
 * new deadline, until closed erases it, so closed must follow for refused connections too.
 */
#include "api/connection_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace korb {

namespace {

// How often connections whose long work waits are looked at: a client that
// gave up frees its place in the queue within this.
constexpr auto kGoneEvery = std::chrono::milliseconds(250);

}  // namespace

// The thread starts inside the initializer list. That works because thread_ is declared last, so
// the mutex, the maps and the flags it reads are already built.
ConnectionWatch::ConnectionWatch(std::chrono::milliseconds headDeadline, ConnectionBudgetLimits budget)
    : headDeadline_(headDeadline), budget_(budget), thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() { stop(); }

// Callbacks are taken under the same lock that sets stopping_, so each onDue is run either by the
// thread or here, not by both, and judging can add none afterwards. A second call finds nothing to
// take and no thread to join.
void ConnectionWatch::stop() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [key, e] : entries_) {
      if (!e.onDue) continue;
      due.push_back(std::move(e.onDue));
      e.onDue = nullptr;
      e.deadline.reset();
    }
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A request that waits for its verdict is suspended, and the server's
  // stop comes next: it goes on now, as a stranger's.
  for (auto& f : due) f();
}

// Shutdown ends the traffic but leaves the descriptor open, so its number cannot be reused for
// another connection while the entry still names it.
void ConnectionWatch::shutLocked(const void* key, Entry& e) {
  if (e.shut) return;
  ::shutdown(e.fd, SHUT_RDWR);
  e.shut = true;
  e.deadline.reset();
  budget_.release(key);
}

bool ConnectionWatch::opened(const void* key, int fd, const std::string& address, Peer peer, bool forLife) {
  const auto now = Clock::now();
  std::lock_guard lk(mu_);
  Entry& e = entries_[key];
  e = Entry{fd, std::nullopt, false, forLife};
  const ConnectionBudget::Admission a = budget_.admit(key, address, peer, now);
  if (a.evicted) {
    if (auto it = entries_.find(a.evicted); it != entries_.end()) shutLocked(a.evicted, it->second);
  }
  if (!a.admitted) {
    shutLocked(key, e);
    return false;
  }
  e.deadline = now + headDeadline_;
  // A deadline later than wakeAt_ needs no wake: the thread scans all entries again when it wakes
  // and finds it then.
  if (!wakeAt_ || *e.deadline < *wakeAt_) cv_.notify_all();
  return true;
}

void ConnectionWatch::enter(const void* key, Phase phase, std::optional<Clock::time_point> deadline,
                            std::function<void()> onGone) {
  const auto now = Clock::now();
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.shut) return;
    budget_.setPhase(key, phase, now);
    it->second.deadline = deadline;
    // This is worked out before onGone is moved from and before watchingGone_ is set, as both
    // would change the answer. If the thread already looks for gone clients, one more needs no
    // wake.
    wake = (deadline && (!wakeAt_ || *deadline < *wakeAt_)) || (onGone && !watchingGone_);
    it->second.onDue = nullptr;
    it->second.onGone = std::move(onGone);
    if (it->second.onGone) watchingGone_ = true;
  }
  if (wake) cv_.notify_all();
}

void ConnectionWatch::headReceived(const void* key) { enter(key, Phase::Handling, std::nullopt); }

bool ConnectionWatch::judging(const void* key, Clock::time_point due, std::function<void()> onDue) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (stopping_ || it == entries_.end() || it->second.shut) return false;
    it->second.deadline = due;
    it->second.onDue = std::move(onDue);
    wake = !wakeAt_ || due < *wakeAt_;
  }
  if (wake) cv_.notify_all();
  return true;
}

void ConnectionWatch::judged(const void* key, Peer peer) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The thread is not woken for a deadline that is taken away. At worst it wakes at the old time,
  // finds nothing due and sleeps again.
  it->second.onDue = nullptr;
  it->second.deadline.reset();
  budget_.setPeer(key, peer);
}

void ConnectionWatch::bodyExpected(const void* key, std::chrono::milliseconds deadline) {
  enter(key, Phase::Body, Clock::now() + deadline);
}

void ConnectionWatch::handling(const void* key, std::function<void()> onGone) {
  enter(key, Phase::Handling, std::nullopt, std::move(onGone));
}

void ConnectionWatch::sending(const void* key) { enter(key, Phase::Sending, std::nullopt); }

void ConnectionWatch::answered(const void* key) { enter(key, Phase::Head, Clock::now() + headDeadline_); }

void ConnectionWatch::closed(const void* key) {
  std::lock_guard lk(mu_);
  // Callbacks still stored in the entry are dropped without being run.
  entries_.erase(key);
  budget_.remove(key);
}

ConnectionWatch::Judged ConnectionWatch::peerOf(const void* key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  return Judged{budget_.peerOf(key), it != entries_.end() && it->second.peerForLife};
}

bool ConnectionWatch::spare(const void* key) const {
  std::lock_guard lk(mu_);
  return budget_.spare(key);
}

namespace {
// What poll says of a client that closed its side, or whose connection broke.
constexpr short kClientClosed = POLLRDHUP | POLLHUP | POLLERR;
}  // namespace

bool ConnectionWatch::clientGone(const void* key) const {
  std::lock_guard lk(mu_);  // held: the server cannot close the fd meanwhile
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.shut) return false;
  pollfd fd{it->second.fd, POLLRDHUP, 0};
  // The zero timeout makes poll return at once, so the lock is not held for a wait. POLLHUP and
  // POLLERR are reported without being asked for.
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & kClientClosed);
}

std::vector<std::function<void()>> ConnectionWatch::goneLocked() {
  std::vector<const void*> keys;
  std::vector<pollfd> fds;
  for (auto& [key, e] : entries_) {
    if (!e.onGone || e.shut) continue;
    keys.push_back(key);
    // A client that shut its side has given up on the answer, as the
    // server's loop would take it; bytes it sent on (a next request) are
    // no close.
    fds.push_back({e.fd, POLLRDHUP, 0});
  }
  watchingGone_ = !fds.empty();
  std::vector<std::function<void()>> gone;
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return gone;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & kClientClosed)) continue;
    gone.push_back(std::move(entries_.at(keys[i]).onGone));
    entries_.at(keys[i]).onGone = nullptr;
  }
  // With three clients watched and one gone, 3 > 1 keeps the regular look going; when all three
  // are gone it ends.
  watchingGone_ = fds.size() > gone.size();
  return gone;
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::dueLocked(Clock::time_point now,
                                                                             std::vector<std::function<void()>>& run) {
  std::optional<Clock::time_point> next;
  for (auto& [key, e] : entries_) {
    if (!e.deadline) continue;
    if (now < *e.deadline) {
      if (!next || *e.deadline < *next) next = e.deadline;
    } else if (e.onDue) {
      run.push_back(std::move(e.onDue));
      e.onDue = nullptr;
      e.deadline.reset();
    } else {
      shutLocked(key, e);
    }
  }
  return next;
}

void ConnectionWatch::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::vector<std::function<void()>> callbacks;
    // Due connections are handled first, so those shut here are already marked when goneLocked
    // skips shut entries.
    std::optional<Clock::time_point> next = dueLocked(now, callbacks);
    for (auto& f : goneLocked()) callbacks.push_back(std::move(f));
    if (!callbacks.empty()) {
      // Outside the lock: the callbacks reach into the handler pool and
      // the server's library, which call back into the watch.
      lk.unlock();
      for (auto& f : callbacks) f();
      lk.lock();
      // Time has passed and entries may have changed while the lock was free, so the next deadline
      // is worked out afresh and stopping_ is checked before any wait.
      continue;
    }
    // With the next deadline 10 s away, or none at all, a watched client shortens the wait to 250
    // ms; a deadline 100 ms away stands.
    if (watchingGone_ && (!next || *next > now + kGoneEvery)) next = now + kGoneEvery;
    wakeAt_ = next;
    if (next) {
      cv_.wait_until(lk, *next);
    } else {
      cv_.wait(lk);
    }
  }
}

}  // namespace korb
