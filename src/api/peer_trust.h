// Which clients are trusted peers: the one rule behind the LuCI pages'
// access, the listeners' connection budgets and the login throttle. A
// trusted peer is the router itself or a host on its inner side
// (api/inner_side.h). The listeners ask it on their event-loop threads, for
// every new connection and every request, and it never waits there: the
// interfaces and routes (kernel calls, quick) are read at most once a second
// on the asking thread, and the firewall's zones (ubus, a process) on a
// thread of its own, when asked for and at most once a second. An interface
// that just came up counts from the next reading.
//
// Zones read more than a second ago may refuse a client, but trust none
// beyond what counts without them (br-lan, the router's own addresses,
// loopback): the owner may have moved a network out of the inside since.
// Such a client is judged by the reading under way, or by the next, started
// for it; all who wait share it, and its listener holds the request apart
// from the event loop meanwhile, for no longer than one reading may take.
// br-lan, the router itself and strangers are answered at once.
//
// A connection that one of the service's own child processes made (an
// engine relaying a client, a sharing worker) is a stranger for its whole
// life, whatever address it comes from.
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
#include "api/peer_judge.h"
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
  // Whether the connection of an accepted socket was made by one of the
  // service's own child processes (api/service_sockets.h when empty).
  std::function<bool(int fd)> madeByServiceChild;
};

class PeerTrust final : public PeerJudge {
 public:
  static constexpr auto kReadEvery = std::chrono::seconds(1);

  PeerTrust(EnvPtr env, PeerTrustSources sources);
  ~PeerTrust() override;
  PeerTrust(const PeerTrust&) = delete;
  PeerTrust& operator=(const PeerTrust&) = delete;

  // Reads the zones (before the listeners take connections, so no one is
  // judged without them) and keeps them fresh from then on. Until then, and
  // after stop, no one waits: the zones last read may only refuse.
  void start();
  // Ends the zone readings (one under way is cut short) and gives those
  // who wait for one their verdict as strangers; after it returns, no
  // verdict is given late.
  void stop();

  ConnectionJudgement connection(int fd, std::string_view address) override;
  std::optional<Peer> request(std::string_view address) override;
  void await(std::string_view address, std::function<void(Peer)> done) override;
  std::chrono::milliseconds awaitBound() const override { return kZoneReadBound; }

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
  struct Waiter {
    std::string address;
    std::function<void(Peer)> done;
  };

  Result<FirewallZones> readZones();
  // Reads the interfaces and routes and judges by them from now on; says
  // why when only br-lan counts, once for each kind of cause.
  Sides readSides(MonoTime now, const Zones& zones);
  // The sides to judge by now, read anew when they are a second old; asks
  // for fresh zones when those are.
  Sides currentSides(MonoTime now);
  // The sides the zones of a reading make.
  Sides sidesOf(const Zones& zones);
  void keepZonesFresh();
  static bool fresh(const Zones& zones, MonoTime now);
  // Asks the reader for zones fresh as of now, unless a reading is under
  // way or asked for already.
  void wantZonesLocked(MonoTime now);

  EnvPtr env_;
  PeerTrustSources sources_;
  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;  // the reader waits for work
  Sides sides_;                 // guarded by mu_, like all below
  std::optional<MonoTime> readAt_;
  bool reading_ = false;
  Zones zones_;
  bool zonesWanted_ = false;
  // When the reading under way began.
  std::optional<MonoTime> zonesBegan_;
  // Clients judged by the reading under way, or by the next when none is.
  std::vector<Waiter> waiters_;
  bool stopping_ = false;
  std::string fallbackLogged_;
  std::thread zoneReader_;
};

}  // namespace korb
