// Waiting on descriptors so that shut-down cuts the wait at once: the stop
// signal's own descriptor is polled beside the caller's.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

#include "base/clock.h"

namespace korb {

// poll(2) over fds for at most timeout, returning early when stop fires.
// Gives the number of fds with events (their revents set), 0 when the time
// ran out, the stop signal fired or a signal interrupted the wait (the
// caller looks at its deadline and stop->stopped() again), and -1 with errno
// set when poll failed. A null stop, or one without a descriptor, waits in
// slices of 100 ms and looks at the signal in between.
int pollUntilStopped(std::span<pollfd> fds, std::chrono::milliseconds timeout, const StopSignal* stop);

}  // namespace korb
