// Which clients are trusted peers: the one rule behind the LuCI pages'
// access, the listeners' connection budgets and the login throttle. A
// trusted peer is the router itself or a host on its inner side
// (api/inner_side.h). It is asked on an event-loop thread for every new
// connection and must not wait there: the interfaces and routes (kernel
// calls, quick) are read at most once a second on the asking thread, and
// the firewall's zones (ubus, a process) on a thread of its own, also at
// most once a second. An interface that just came up counts from the next
// reading.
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
  // after stop, the zones last read hold.
  void start();
  // Ends the zone readings; one under way is cut short.
  void stop();

  Peer classify(std::string_view address);

 private:
  using Zones = std::shared_ptr<const Result<FirewallZones>>;

  Result<FirewallZones> readZones();
  // Reads the interfaces and routes and judges by them from now on; says
  // why when only br-lan counts, once for each kind of cause.
  std::shared_ptr<const InnerSide> readSide(MonoTime now, const Zones& zones);
  void keepZonesFresh();

  EnvPtr env_;
  PeerTrustSources sources_;
  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const InnerSide> side_;  // guarded by mu_, like all below
  std::optional<MonoTime> readAt_;
  bool reading_ = false;
  Zones zones_;
  std::optional<MonoTime> zonesAt_;
  bool zonesWanted_ = false;
  bool stopping_ = false;
  std::string fallbackLogged_;
  std::thread zoneReader_;
};

}  // namespace korb
