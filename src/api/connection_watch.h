// The connections of one listener: who may hold one (ConnectionBudget), and
// how long a connection may take to send its request. The server library
// times a connection out only after a spell without any byte, so a client
// that sends one header line (or one body byte) every few seconds would
// hold its connection for ever. Here a connection waiting for a request
// head (a new one, or a kept-alive one between requests) has a deadline
// from the moment it began to wait, and one whose body is still arriving
// has the deadline its request was given. One thread shuts the socket of
// any that passes its deadline, and of any that must give way to a new
// connection; the server's loop then closes it as a connection the client
// ended.
//
// The server's loop does not look at a connection whose request waits for
// its handler (it is suspended), so it would not notice a client that gave
// up. For long work the watch looks instead, a few times a second, and
// says so once: queued work is then dropped, and running work told to stop.
//
// A request whose client only a reading still to come can judge waits for
// its verdict suspended too. The watch bounds that wait: at its deadline,
// or when the watch stops, it runs what gives the verdict as a stranger's,
// in place of shutting the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/connection_budget.h"

namespace korb {

class ConnectionWatch {
 public:
  ConnectionWatch(std::chrono::milliseconds headDeadline, ConnectionBudgetLimits budget);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A new connection whose socket is fd; it waits for its first head. The
  // key stays valid until closed(key). False: there is no room for it, and
  // its socket is shut already. forLife: the peer is not judged again.
  bool opened(const void* key, int fd, const std::string& address, Peer peer, bool forLife = false);
  // Its head is in; the verdict on its client, the handler's work or the
  // answer comes next.
  void headReceived(const void* key);
  // Its request waits for the verdict on its client until due; then, or
  // when the watch stops, onDue runs once (on the watch's thread, or on the
  // one that stops it). False: the watch has stopped and keeps no
  // deadline; the caller gives the verdict itself.
  bool judging(const void* key, std::chrono::steady_clock::time_point due, std::function<void()> onDue);
  // The verdict on its request's client is in: the connection counts on
  // that side from now on, and judging's deadline is over.
  void judged(const void* key, Peer peer);
  // Its body is to arrive within deadline from now.
  void bodyExpected(const void* key, std::chrono::milliseconds deadline);
  // A handler works on its request. onGone, when given, runs once on the
  // watch's thread if the client closes the connection before the answer
  // is queued; it must not wait.
  void handling(const void* key, std::function<void()> onGone = {});
  // Whether the client of a connection being handled has closed its side,
  // asked now rather than at the watch's next look: work about to start
  // for a client that has just gone is not started at all.
  bool clientGone(const void* key) const;
  // Its answer is queued.
  void sending(const void* key);
  // Its answer is sent; it waits for the next head.
  void answered(const void* key);
  // Called before the socket is closed: the fd is not touched after.
  void closed(const void* key);

  struct Judged {
    Peer peer = Peer::Untrusted;
    bool forLife = false;
  };
  // The last verdict on the connection's client.
  Judged peerOf(const void* key) const;
  // Whether it holds spare room past its address's share: it carries one
  // request, and only urgent work is served there.
  bool spare(const void* key) const;

  // Ends the thread once the callbacks it runs have returned, and runs the
  // onDue of every request still waiting for its verdict. The other calls
  // still work after, without deadlines or onGone; judging refuses.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  using Phase = ConnectionBudget::Phase;
  struct Entry {
    int fd = -1;
    std::optional<Clock::time_point> deadline;
    bool shut = false;
    bool peerForLife = false;
    std::function<void()> onGone;
    // Runs in place of the shut at the deadline.
    std::function<void()> onDue;
  };
  void enter(const void* key, Phase phase, std::optional<Clock::time_point> deadline,
             std::function<void()> onGone = {});
  // The callbacks of the watched connections whose clients have gone,
  // taken from their entries.
  std::vector<std::function<void()>> goneLocked();
  // Shuts the connections past their deadlines, or takes their onDue;
  // gives the earliest deadline still to come.
  std::optional<Clock::time_point> dueLocked(Clock::time_point now, std::vector<std::function<void()>>& run);
  // Under the lock, so the server cannot have closed the fd yet.
  void shutLocked(const void* key, Entry& e);
  void run();

  const std::chrono::milliseconds headDeadline_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ConnectionBudget budget_;
  std::unordered_map<const void*, Entry> entries_;
  bool stopping_ = false;
  // Some connection's long work waits with an onGone to run.
  bool watchingGone_ = false;
  // The earliest deadline the thread waits for; none while it waits for
  // none.
  std::optional<Clock::time_point> wakeAt_;
  std::thread thread_;
};

}  // namespace korb
