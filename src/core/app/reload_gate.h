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
  // The check that holds the flag goes on as a reload (a recovery restart):
  // reloads waiting behind it give up.
  void promote();
  // Lets go; true when an apply is pending and the caller must start it
  // (never after shut-down).
  [[nodiscard]] bool release();
  // Ends every wait, now and later; a free flag can still be taken.
  void shutdown();

  // An apply was turned away. True when nobody holds the flag any more, so
  // nobody will be told at release: the caller starts the apply itself.
  [[nodiscard]] bool leavePending();
  // An apply reads the store now (what was pending is in what it reads),
  // or the proxy was stopped (nothing turned away before is to be applied).
  void clearPending();
  bool pending() const;

  // Whether a reload holds it (a check does not count: work that must not
  // overlap a reload need not keep away from a check).
  bool reloading() const;
  bool held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Holder holder_ = Holder::None;
  bool pending_ = false;
  bool shutdown_ = false;
};

}  // namespace korb
