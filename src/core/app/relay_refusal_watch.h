// Keeps the LAN proxy's refusals true to the router's addresses. The
// engine's document refuses the addresses the router had when it was
// written; one that the router gains later (a DHCP or PPPoE renewal, a new
// LAN address) would be open to the proxy's clients, and one it lost would
// stay refused for whoever gets it next. When the addresses change while a
// document with refusals runs, the engine is started again with a new one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/system/address_notices.h"

namespace korb {

struct RelayRefusalWatch {
  enum class Reapplied {
    Done,
    Busy,     // another apply held the engine: try again shortly
    Failed,   // said in the log; the next change tries again
    Skipped,  // no proxy wanted or no engine running: nothing to keep true
  };

  // The next notice of a change, the end of a quiet spell, or the stop.
  std::function<AddressNotices::Wait(const StopSignal&, std::chrono::milliseconds)> wait;
  // The addresses the running document refuses; none when it refuses none.
  std::function<std::optional<std::vector<std::string>>()> inForce;
  // The router's addresses now.
  std::function<std::vector<std::string>()> current;
  // Writes the document again and restarts the engine.
  std::function<Reapplied()> reapply;

  // A burst (a link that comes up brings several addresses) ends after
  // this much quiet, or after settleLimit whatever comes, and gives one
  // look.
  std::chrono::milliseconds settle{500};
  std::chrono::milliseconds settleLimit{3000};
  // How soon a look that found the engine busy is made again.
  std::chrono::milliseconds retry{2000};
  // The longest single wait for a notice; nothing happens when it ends.
  std::chrono::milliseconds idle{60000};

  // Looks once at the start, then after each change, until stop fires.
  void run(const StopSignal& stop) const;
};

}  // namespace korb
