// Which clients are trusted peers: the one rule behind the LuCI pages'
// access, the listeners' connection budgets and the login throttle. A
// trusted peer is the router itself or a host on its inner side
// (api/inner_side.h). The listeners ask it on their event-loop threads, for
// every new connection and every request, and it never waits or walks
// there: the interfaces and routes (kernel calls, quick) are read at most
// once a second on the asking thread, the firewall's zones (ubus, a
// process) on a thread of its own, when asked for and at most once a
// second (a few times a second while clients wait, below), and the process
// table on another. An interface that just came up
// counts from the next reading.
//
// Zones read more than a second ago (counted from when the reading ended)
// may refuse a client, but trust none beyond what counts without them
// (br-lan, the router's own addresses, loopback): the owner may have moved
// a network out of the inside since. Such a client is judged by the reading
// under way, or by the next, started for it; all who wait share it, and its
// listener holds the request apart from the event loop meanwhile, for no
// longer than one reading may take, counted from the request. A reading
// that failed trusts no one beyond those either, but judges no one the
// last good reading called inside: ubus stumbles, again and again, while
// the firewall or network reloads (which this service itself causes), so
// they wait on for a good reading within that bound, and ubus is asked
// again after a short pause for as long as any of them waits. A client
// that the last good reading called outside, or that no good reading has
// seen, is refused at once. br-lan, the router itself and strangers are
// answered at once. A new connection of a client who waits keeps a trusted
// peer's room in the listener meanwhile, as the last good reading would
// give it.
//
// A connection that one of the service's own child processes made (an
// engine relaying a client, a sharing worker) is a stranger for its whole
// life, whatever address it comes from. The mark on its socket tells at
// once; an unmarked socket of this host is looked for in the process
// table, on the walks' thread, and its requests wait for that meanwhile.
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
#include <unordered_map>
#include <vector>

#include "api/firewall_zones.h"
#include "api/inner_side.h"
#include "api/lan_address.h"
#include "api/peer_judge.h"
#include "api/service_sockets.h"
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
  // What the kernel says of who made the connection of an accepted socket
  // (api/service_sockets.h when empty).
  std::function<ConnectionMaker(int fd)> connectionMaker;
  // Which of these sockets the service's descendants hold (the process
  // table when empty).
  ChildSocketWalks::Walk walk;
};

class PeerTrust final : public PeerJudge {
 public:
  static constexpr auto kReadEvery = std::chrono::seconds(1);
  // The pause after a failed reading before the next, for those who wait:
  // doubled after each failure in a row, up to the most, so that a ubus
  // that stays down is asked a few times a second, not in a loop.
  static constexpr auto kRetryFirst = std::chrono::milliseconds(100);
  static constexpr auto kRetryMost = std::chrono::milliseconds(400);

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
  std::optional<Peer> request(int fd, std::string_view address) override;
  void await(int fd, std::string_view address, std::function<void(Peer)> done) override;
  std::chrono::milliseconds awaitBound() const override { return kZoneReadBound; }
  bool byServiceChild(int fd) override;

  // A client by its address alone.
  std::optional<Peer> request(std::string_view address) { return request(-1, address); }
  void await(std::string_view address, std::function<void(Peer)> done) { await(-1, address, std::move(done)); }

 private:
  // The zones of one reading, as of when it ended.
  struct ZoneReading {
    Result<FirewallZones> zones;
    MonoTime at;
  };
  using Zones = std::shared_ptr<const ZoneReading>;
  // What clients are judged by: the inner side the zones of one reading
  // make, the side without zones, which a reading of any age grants, and
  // the side of the last reading that did not fail (none when none has).
  struct Sides {
    std::shared_ptr<const InnerSide> side, withoutZones, good;
    Zones zones;
  };
  struct Waiter {
    std::string address;
    std::function<void(Peer)> done;
    // Past it the client is a stranger: the bound from its request.
    MonoTime due;
  };
  // Who made a connection of this host without the mark, once a walk has
  // found it.
  struct MakerCheck {
    std::optional<bool> byChild;  // guarded by mu_, like waiting
    std::vector<std::function<void(bool)>> waiting;
  };

  Result<FirewallZones> readZones(std::chrono::milliseconds bound);
  // Reads the interfaces and routes and judges by them from now on; says
  // why when only br-lan counts, once for each kind of cause.
  Sides readSides(MonoTime now, const Zones& zones, const Zones& good);
  // The sides to judge by now, read anew when they are a second old; asks
  // for fresh zones when those are.
  Sides currentSides(MonoTime now);
  // The sides the zones of a reading make.
  Sides sidesOf(const Zones& zones);
  void keepZonesFresh();
  // Zones that trust beyond what counts without them: a reading that did
  // not fail, ended less than a second ago.
  static bool fresh(const Zones& zones, MonoTime now);
  // Whether a reading ended too recently for another to begin for
  // freshness alone: less than a second ago.
  bool readLatelyLocked(MonoTime now) const;
  // Asks the reader for zones fresh as of now, unless a reading is under
  // way or asked for already, or one ended less than a second ago.
  void wantZonesLocked(MonoTime now);
  // Takes the waiters whose bound has passed by now.
  std::vector<Waiter> takeLateLocked(MonoTime now);
  // The verdict on a client by its address: the zones and interfaces.
  std::optional<Peer> byAddress(std::string_view address);
  void awaitZones(std::string_view address, std::function<void(Peer)> done);
  void walked(const std::shared_ptr<MakerCheck>& check, bool byChild);

  EnvPtr env_;
  PeerTrustSources sources_;
  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;  // the reader waits for work
  Sides sides_;                 // guarded by mu_, like all below
  std::optional<MonoTime> readAt_;
  bool reading_ = false;
  Zones zones_;
  // The last reading that did not fail.
  Zones good_;
  // After a failed reading none begins before retryAt_ (a pause of the
  // reader, so on the steady clock itself); the pause after the next
  // failure.
  std::chrono::steady_clock::time_point retryAt_;
  std::chrono::milliseconds retryAfter_ = kRetryFirst;
  bool zonesWanted_ = false;
  // When the reading under way began.
  std::optional<MonoTime> zonesBegan_;
  // Clients judged by the reading under way, or by the next when none is
  // or it failed; while any wait, a reading is under way or asked for.
  std::vector<Waiter> waiters_;
  bool stopping_ = false;
  std::string fallbackLogged_;
  // The connections of this host without the mark, by socket: a socket's
  // number stands for the connection until the next one accepted takes it.
  std::unordered_map<int, std::shared_ptr<MakerCheck>> makers_;
  std::thread zoneReader_;
  // Last: its thread calls back into the members above.
  ChildSocketWalks walks_;
};

}  // namespace korb
