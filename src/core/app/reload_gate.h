// The reloading flag. It is held while an apply, an engine switch, a
// recovery restart or an in-place reload works on the engine and the rules
// (a reload), and while the proxy watch looks at them (a check, a fraction
// of a second of nft on most ticks). A reload never waits behind another
// reload: it is refused at once. Behind a check it waits, a few seconds at
// most: otherwise an apply that happened to start in the same moment as the
// 10-second watch would fail for no reason the owner could see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korb {

class ReloadGate {
 public:
  enum class Holder : uint8_t { None, Reload, Check };

  // Takes the flag for holder when it is free.
  bool tryTake(Holder holder);
  // Takes it for a reload; while a check holds it, waits for the check up to
  // limit. False at once when a reload holds it (or the check turns into
  // one), and when the check still holds it after limit or at shut-down.
  bool takeForReload(std::chrono::milliseconds limit);
  // The check that holds the flag goes on as a reload (a recovery restart):
  // reloads waiting behind it give up.
  void promote();
  void release();
  // Ends every wait, now and later; a free flag can still be taken.
  void shutdown();

  // Whether a reload holds it (a check does not count: work that must not
  // overlap a reload need not keep away from a check).
  bool reloading() const;
  bool held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Holder holder_ = Holder::None;
  bool shutdown_ = false;
};

}  // namespace korb
