#include "core/app/relay_refusal_watch.h"

#include <algorithm>

#include "core/system/own_addresses.h"

namespace korb {

void RelayRefusalWatch::run(const StopSignal& stop) const {
  using Wait = AddressNotices::Wait;
  // The first look comes at once: a change while the engine first started
  // had no watch to tell.
  bool first = true;
  bool retrying = false;
  for (;;) {
    const Wait w = first ? Wait::Quiet : wait(stop, retrying ? retry : idle);
    if (w == Wait::Stopped) return;
    if (w == Wait::Quiet && !retrying && !first) continue;
    first = false;
    if (w == Wait::Notice) {
      const auto until = std::chrono::steady_clock::now() + settleLimit;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const Wait more = wait(stop, std::min(settle, left));
        if (more == Wait::Stopped) return;
        if (more == Wait::Quiet) break;
      }
    }
    retrying = false;
    // Cheap while nothing is refused: the addresses are not even listed.
    const auto refused = inForce();
    if (!refused || sameAddresses(*refused, current())) continue;
    retrying = reapply() == Reapplied::Busy;
  }
}

}  // namespace korb
