// The reloading flag. It is held while an apply, an engine switch, a
// recovery restart or an in-place reload works on the engine and the rules
// (a reload), and while the proxy watch looks at them (a check, a fraction
// of a second of nft on most ticks). A reload never waits behind another
// reload: it is refused at once. Behind a check it waits, a few seconds at
// most: otherwise an apply that happened to start in the same moment as the
// 10-second watch would fail for no reason the owner could see. The owner's
// changes wait for whoever holds it, within a bound, so that a change and
// the apply that puts it in force have no other apply between them.
//
// An apply that is turned away is not lost: the flag remembers it
// (pending) until an apply reads the store, and whoever lets go of the flag
// while one is pending is told to start it.
//
// Two kinds of caller go before everyone else. While the owner's stop is
// at work (it cancels the start in progress and waits for the lifecycle
// lock, not for the flag), nobody takes the flag: no change that waited
// comes between the stop and the engine. An owner's change that is sure to
// replace what a start in progress works on may reserve the next turn,
// once, so that cancelling that start hands the engine to this change and
// to nobody else; only a stop goes before a reservation. While either is
// there, nobody else takes a free flag and a check does not turn into a
// restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korb {

class StopSignal;

class ReloadGate {
 public:
  enum class Holder : uint8_t { None, Reload, Check };

  // Takes the flag for holder when it is free.
  bool tryTake(Holder holder);
  // Takes it for a reload; while a check holds it, waits for the check up to
  // limit. False at once when a reload holds it (or the check turns into
  // one), and when the check still holds it after limit or at shut-down.
  bool takeForReload(std::chrono::milliseconds limit);
  // Takes it for a reload once whoever holds it lets go, waiting until
  // until; false when it is still held then, when cancel fires (looked at
  // every few tenths of a second) or at shut-down. Once until has passed it
  // is not taken even when free: a change whose time ran out while it
  // waited for a thread is not made late.
  bool takeWhenFree(std::chrono::steady_clock::time_point until, const StopSignal* cancel);
  // The owner's stop is at work: nobody takes the flag until endStop. True
  // from endStop when an apply is pending and nobody holds the flag: the
  // caller starts it.
  void beginStop();
  [[nodiscard]] bool endStop();

  // An owner's change asks for the next turn ahead of other waiters.
  enum class Reservation : uint8_t {
    Taken,     // the flag was free: the caller holds it now
    Reserved,  // the next turn is the caller's: it calls takeReserved
    Refused,   // a stop or another reservation is ahead: wait as usual
  };
  Reservation reserveNext();
  // The reserved turn, once the holder lets go and no stop waits; false at
  // until or at shut-down, and the reservation is given up then.
  bool takeReserved(std::chrono::steady_clock::time_point until);

  // The check that holds the flag goes on as a reload (a recovery restart):
  // reloads waiting behind it give up. False, and the check stays a check,
  // while a stop or a reserved change waits: the restart would only be
  // undone.
  [[nodiscard]] bool promote();
  // Lets go; true when an apply is pending and the caller must start it
  // (never after shut-down).
  [[nodiscard]] bool release();
  // Ends every wait, now and later; a free flag can still be taken.
  void shutdown();

  // An apply was turned away. True when nobody holds the flag any more (nor
  // works as a stop, nor has the next turn), so nobody will be told at
  // release: the caller starts the apply itself.
  [[nodiscard]] bool leavePending();
  // An apply reads the store now (what was pending is in what it reads),
  // or the proxy was stopped (nothing turned away before is to be applied).
  void clearPending();
  bool pending() const;

  // Whether a reload holds it (a check does not count: work that must not
  // overlap a reload need not keep away from a check).
  bool reloading() const;
  bool held() const;
  // Whether a stop is at work or a reserved change waits for the flag: a
  // start that begins now would only be undone.
  bool contended() const;

 private:
  // Free, and nobody waits ahead of an ordinary taker.
  bool openLocked() const { return holder_ == Holder::None && stops_ == 0 && !reserved_; }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Holder holder_ = Holder::None;
  bool pending_ = false;
  bool shutdown_ = false;
  int stops_ = 0;  // stops at work
  bool reserved_ = false;
};

}  // namespace korb
