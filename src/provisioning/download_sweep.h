// What downloads killed on their way (a power cut, kill -9, an out-of-memory
// kill) leave on a root: the staging folder of each file provisioning
// fetches, up to a whole body each in a router's RAM-backed /tmp, the
// Xray upgrade's work directory with its archive and unpacked executable,
// and the staged ".new" build beside each engine's executable.
// The first provisioning part built on a root (at start-up) clears them; a
// download clears its own file's before it begins (removeStaleStaging).
#pragma once

#include "base/env.h"

namespace korb {

// Removes them now: never a download in progress of this process (its
// staging folder is known, and the upgrade's work directory is left while
// an upgrade or engine download runs). Gives how many were removed.
int removeInterruptedDownloads(const Env& env);

// removeInterruptedDownloads once per root in the life of this process.
void sweepInterruptedDownloads(const Env& env);

}  // namespace korb
