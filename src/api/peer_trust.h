// Which clients are trusted peers: the one rule behind the LuCI pages'
// access, the listeners' connection budgets and the login throttle. A
// trusted peer is the router itself or a host on its inner side
// (api/inner_side.h). It is asked on an event-loop thread for every new
// connection: the interfaces and routes (kernel calls, quick) are read at
// most once a second on the asking thread, and the firewall's zones (ubus,
// a process) on a thread of its own, when asked for and at most once a
// second. An interface that just came up counts from the next reading.
//
// Zones read more than a second ago may refuse a client, but trust none
// beyond what counts without them (br-lan, the router's own addresses,
// loopback): the owner may have moved a network out of the inside since.
// Such a client waits for the next reading, which all who wait share, for
// no longer than one ubus call may take; without it, it is refused. The
// rest are answered at once, so the event loops wait only for a client a
// stale reading alone would have let in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/firewall_zones.h"
#include "api/inner_side.h"
#include "api/lan_address.h"
#include "api/web_request.h"
#include "base/clock.h"
#include "base/env.h"

namespace korb {

struct PeerTrustSources {
  // The router's interfaces (the system's when empty).
  InterfaceLister interfaces;
  // The devices of its default routes (the kernel's when empty).
  std::function<Result<std::vector<std::string>>()> defaultRoutes;
  // Its firewall's zones (asked of ubus when empty).
  std::function<Result<FirewallZones>(const StopSignal& cancel)> zones;
};

class PeerTrust {
 public:
  static constexpr auto kReadEvery = std::chrono::seconds(1);

  PeerTrust(EnvPtr env, PeerTrustSources sources);
  ~PeerTrust();
  PeerTrust(const PeerTrust&) = delete;
  PeerTrust& operator=(const PeerTrust&) = delete;

  // Reads the zones (before the listeners take connections, so no one is
  // judged without them) and keeps them fresh from then on. Until then, and
  // after stop, no one waits: the zones last read may only refuse.
  void start();
  // Ends the zone readings (one under way is cut short) and the waits for
  // them.
  void stop();

  Peer classify(std::string_view address);

 private:
  // The zones of one reading, as of when it began.
  struct ZoneReading {
    Result<FirewallZones> zones;
    MonoTime at;
  };
  using Zones = std::shared_ptr<const ZoneReading>;
  // What clients are judged by: the inner side the zones of one reading
  // make, and the side without zones, which a reading of any age grants.
  struct Sides {
    std::shared_ptr<const InnerSide> side, withoutZones;
    Zones zones;
  };

  Result<FirewallZones> readZones();
  // Reads the interfaces and routes and judges by them from now on; says
  // why when only br-lan counts, once for each kind of cause.
  Sides readSides(MonoTime now, const Zones& zones);
  void keepZonesFresh();
  static bool fresh(const Zones& zones, MonoTime now);
  // Asks the reader for zones fresh as of now, unless a reading that will
  // be is under way or asked for already.
  void wantZonesLocked(MonoTime now);
  // Zones fresh as of now, waiting for the reading under way; none at the
  // bound of one ubus call, or at stop.
  Zones waitForFreshZones(MonoTime now);

  EnvPtr env_;
  PeerTrustSources sources_;
  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;       // the reader waits for work
  std::condition_variable zonesIn_;  // clients wait for a reading
  Sides sides_;                      // guarded by mu_, like all below
  std::optional<MonoTime> readAt_;
  bool reading_ = false;
  Zones zones_;
  bool zonesWanted_ = false;
  // The reading under way: when it began, and when its wait ends.
  std::optional<MonoTime> zonesBegan_;
  std::chrono::steady_clock::time_point zonesDue_;
  bool stopping_ = false;
  std::string fallbackLogged_;
  std::thread zoneReader_;
};

}  // namespace korb
