// The crash-loop policy for the engine child: a few numbers and one flat
// record that decides, tick by tick, whether a dead engine may be restarted
// now. The App keeps the record under lifecycleMu and does the restarting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace korb {

inline constexpr int kRecoveryMaxAttempts = 3;
// An engine that ran this long without a failure gets its attempts back.
inline constexpr std::chrono::seconds kRecoveryHealthyReset{300};
// A restart held back for memory is looked at again this much later.
inline constexpr std::chrono::seconds kRecoveryMemoryRecheck{30};

// The wait before the next restart, by the attempts already begun: 15 s,
// 30 s, then 60 s for every further one.
std::chrono::seconds recoveryBackoff(int attemptsBegun);

// Free memory (MiB) a restart needs on a router with totalMB of memory; a
// total of 0 or less counts as 256 MB.
int64_t recoveryMemoryNeededMB(int64_t totalMB);

struct CoreRecovery {
  bool down = false;                     // found dead while wanted, not restarted since
  int attempts = 0;                      // restarts begun since the last clear
  std::optional<MonoTime> next;          // earliest next restart
  std::optional<MonoTime> healthySince;  // first healthy sight after the last failure
  std::string reason;                    // why it is down
  bool memoryDeferred = false;           // this wait's memory hold-back was already told
  // The engine refused the file of the last restart itself, and nothing
  // else would run: the same file gets the same answer, so no restart is
  // tried until an apply brings another.
  bool fileRefused = false;

  void clear() { *this = CoreRecovery{}; }
  bool exhausted() const { return fileRefused || attempts >= kRecoveryMaxAttempts; }

  // The engine was seen healthy at now; five healthy minutes clear the
  // record (its healthySince stays).
  void healthy(MonoTime now);
  // Records a failure; true only when it starts a new episode, whose first
  // reason is then kept.
  bool failed(MonoTime now, std::string why);
  // True when a restart may begin now (and counts it); a lack of memory
  // moves next on by 30 s instead.
  bool beginAttempt(MonoTime now, int64_t freeMB, int64_t neededMB);
  bool waiting(MonoTime now) const { return next && now < *next; }
};

}  // namespace korb
