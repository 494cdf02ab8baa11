// Who may hold a connection to a listener of a router. The owner's pages
// must always get in, so trusted peers (the router and its inner side) keep
// slots that strangers cannot take: untrusted peers share a smaller budget
// of their own, and every address is held to a share. When the strangers'
// budget or the listener is full, a stranger's connection that is only
// waiting (for a head, for the rest of its body, for its answer to be read)
// gives way to the newcomer, the one waiting longest first; one whose
// handler runs never does, and a trusted peer's never does either: trusted
// peers past the listener's size wait to be accepted, as the server
// library makes them. A connection younger than a moment is never cut for
// another, so a flood of new connections cannot cut each other before
// their heads arrive.
//
// A trusted address past its share is not cut off without a word: a few
// more of its connections get spare room, apart from every share, for one
// request each. Its share may be full of changes waiting for their turn,
// and the owner's stop must still get through; anything else sent there
// hears "busy". Strangers get no spare room: past their share they are
// shut, as a flood must be.
//
// Plain bookkeeping without sockets or threads: the connection watch shuts
// whatever this names.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "api/web_request.h"

namespace korb {

struct ConnectionBudgetLimits {
  // The listener's size: strangers never go past it, trusted peers that
  // find it full make a stranger give way.
  size_t total = 64;
  size_t untrusted = 64;  // all untrusted peers together
  size_t perTrustedAddress = 8;
  size_t perUntrustedAddress = 8;
  // Younger connections are never cut to make room.
  std::chrono::milliseconds evictableAfter{1000};
  // Spare room past a trusted address's share, per address and for all
  // trusted addresses together; 0: none.
  size_t sparePerTrustedAddress = 0;
  size_t spareTotal = 0;
};

class ConnectionBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Key = const void*;

  enum class Phase {
    Head,      // waiting for a request head (a new or a kept-alive connection)
    Body,      // head taken, body still arriving
    Handling,  // a handler works on its request
    Sending,   // its answer is queued, the client has not read it all yet
  };

  struct Admission {
    bool admitted = false;
    // A connection that must give way to the new one: it no longer counts
    // and is to be shut.
    Key evicted = nullptr;
    // Admitted to the spare room past its address's share.
    bool spare = false;
  };

  explicit ConnectionBudget(ConnectionBudgetLimits limits) : limits_(limits) {}

  // A new connection; it starts in Head. Not admitted: it never counted
  // and is to be shut (remove still follows when it closes).
  Admission admit(Key key, const std::string& address, Peer peer, TimePoint now);
  void setPhase(Key key, Phase phase, TimePoint now);
  // The client was judged anew (a request of the connection): it counts
  // on that side from now on.
  void setPeer(Key key, Peer peer);
  // Shut for another reason (a deadline): it no longer counts.
  void release(Key key);
  // Closed: forgotten.
  void remove(Key key);

  Peer peerOf(Key key) const;
  bool spare(Key key) const;
  // Connections within the shares; the spare room is counted apart.
  size_t counted() const { return trusted_ + untrusted_; }
  size_t countedUntrusted() const { return untrusted_; }
  size_t spareHeld() const { return spare_; }
  const ConnectionBudgetLimits& limits() const { return limits_; }

 private:
  struct Conn {
    std::string address;
    Peer peer = Peer::Untrusted;
    TimePoint opened;
    Phase phase = Phase::Head;
    TimePoint phaseSince;
    bool counted = false;
    bool spare = false;  // in the spare room, not counted
  };
  Admission admitSpare(Conn& c);
  // The stranger's connection that gives way first, or nullptr.
  Key victim(TimePoint now) const;
  void uncount(Conn& c);

  ConnectionBudgetLimits limits_;
  std::unordered_map<Key, Conn> conns_;
  std::unordered_map<std::string, size_t> perAddress_;  // counted connections
  std::unordered_map<std::string, size_t> sparePerAddress_;
  size_t trusted_ = 0;
  size_t untrusted_ = 0;
  size_t spare_ = 0;
};

}  // namespace korb
