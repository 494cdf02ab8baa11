#include "api/peer_trust.h"

#include <algorithm>

#include "api/default_routes.h"
#include "api/service_sockets.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// What a failed reading says of its cause, without the detail that may
// differ from one reading to the next (a garbled answer's byte, an exit
// status): the log says each cause once, not once for each detail.
std::string causeOf(const Result<FirewallZones>& zones, const Result<std::vector<std::string>>& routes) {
  if (!zones) {
    if (const auto* kind = zones.error().find<ZoneReadFailure>()) {
      return "zones " + std::to_string(static_cast<int>(*kind));
    }
    return "zones " + zones.error().message();
  }
  if (!routes) return "routes";
  return "";
}

Peer verdictOf(std::string_view address, const InnerSide& side) {
  return isInnerClient(address, side) ? Peer::Trusted : Peer::Untrusted;
}

}  // namespace

PeerTrust::PeerTrust(EnvPtr env, PeerTrustSources sources) : env_(std::move(env)), sources_(std::move(sources)) {
  if (!sources_.interfaces) sources_.interfaces = listNetInterfaces;
  if (!sources_.defaultRoutes) sources_.defaultRoutes = [] { return readDefaultRouteDevices(); };
  if (!sources_.madeByServiceChild) {
    // A connection whose ends the kernel cannot give is judged by its
    // address: it is broken already and brings no request.
    sources_.madeByServiceChild = [](int fd) {
      const auto ends = connectionEndsOf(fd);
      return ends && madeByServiceChild(*ends);
    };
  }
}

PeerTrust::~PeerTrust() { stop(); }

Result<FirewallZones> PeerTrust::readZones() {
  return sources_.zones ? sources_.zones(stop_) : readFirewallZones(*env_, &stop_);
}

void PeerTrust::start() {
  const MonoTime began = env_->clock().monotonic();
  auto first = std::make_shared<const ZoneReading>(ZoneReading{readZones(), began});
  {
    std::lock_guard lk(mu_);
    if (stopping_ || zoneReader_.joinable()) return;
    zones_ = first;
    zoneReader_ = std::thread([this] { keepZonesFresh(); });
  }
  // The first reading, so that start-up says at once when only br-lan
  // counts.
  readSides(env_->clock().monotonic(), first);
}

PeerTrust::Sides PeerTrust::readSides(MonoTime now, const Zones& zones) {
  static const Result<FirewallZones> kNotRead = fail("防火墙区域尚未读取");
  const std::vector<SystemInterface> interfaces = sources_.interfaces();
  const Result<std::vector<std::string>> routes = sources_.defaultRoutes();
  const Result<FirewallZones>& zoneResult = zones ? zones->zones : kNotRead;
  Sides fresh{std::make_shared<const InnerSide>(innerSideOf(interfaces, zoneResult, routes)),
              std::make_shared<const InnerSide>(innerSideOf(interfaces, kNotRead, routes)), zones};
  const std::string cause = fresh.side->fallback.empty() ? "" : causeOf(zoneResult, routes);
  bool say = false;
  {
    std::lock_guard lk(mu_);
    // Zones read meanwhile are the next client's to judge by.
    if (zones == zones_) {
      sides_ = fresh;
      readAt_ = now;
    }
    say = !cause.empty() && cause != fallbackLogged_;
    fallbackLogged_ = cause;
  }
  if (say) KLOG("[API] ⚠ 无法按防火墙区域判断内网（%s），只信任 br-lan、本机地址和回环", fresh.side->fallback);
  return fresh;
}

PeerTrust::Sides PeerTrust::currentSides(MonoTime now) {
  Sides sides;
  Zones zones;
  bool read = false;
  {
    std::lock_guard lk(mu_);
    sides = sides_;
    if (!sides.side || ((!readAt_ || now - *readAt_ >= kReadEvery) && !reading_)) {
      read = true;
      reading_ = true;
      zones = zones_;
    }
    wantZonesLocked(now);
  }
  if (!read) return sides;
  sides = readSides(now, zones);
  std::lock_guard lk(mu_);
  reading_ = false;
  return sides;
}

PeerTrust::Sides PeerTrust::sidesOf(const Zones& zones) {
  {
    std::lock_guard lk(mu_);
    if (sides_.zones == zones) return sides_;
  }
  return readSides(env_->clock().monotonic(), zones);
}

void PeerTrust::stop() {
  stop_.stop();
  std::thread reader;
  std::vector<Waiter> waiting;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    reader = std::move(zoneReader_);
    waiting.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : waiting) w.done(Peer::Untrusted);
  // The reader may be giving the verdicts of its last reading: they are
  // given before this returns.
  if (reader.joinable()) reader.join();
}

void PeerTrust::keepZonesFresh() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || zonesWanted_; });
    if (stopping_) return;
    // Taken as it begins. While it runs no other is asked for: a client
    // that needs fresher zones than the last joins it, and a busy ubus is
    // not asked again before it has answered.
    zonesWanted_ = false;
    const MonoTime began = env_->clock().monotonic();
    zonesBegan_ = began;
    lk.unlock();
    auto fresh = std::make_shared<const ZoneReading>(ZoneReading{readZones(), began});
    lk.lock();
    // A reading the stop cut short says nothing of the zones; stop gives
    // the verdicts of those who waited for it.
    if (stopping_) return;
    zones_ = fresh;
    zonesBegan_.reset();
    readAt_.reset();  // the next client is judged by them
    std::vector<Waiter> waiting;
    waiting.swap(waiters_);
    if (waiting.empty()) continue;
    lk.unlock();
    const Sides sides = sidesOf(fresh);
    for (auto& w : waiting) w.done(verdictOf(w.address, *sides.side));
    lk.lock();
  }
}

bool PeerTrust::fresh(const Zones& zones, MonoTime now) { return zones && now - zones->at < kReadEvery; }

void PeerTrust::wantZonesLocked(MonoTime now) {
  if (!zoneReader_.joinable() || stopping_ || zonesWanted_ || zonesBegan_ || fresh(zones_, now)) return;
  zonesWanted_ = true;
  cv_.notify_one();
}

ConnectionJudgement PeerTrust::connection(int fd, std::string_view address) {
  if (sources_.madeByServiceChild(fd)) return {Peer::Untrusted, true};
  return {request(address), false};
}

std::optional<Peer> PeerTrust::request(std::string_view address) {
  const MonoTime now = env_->clock().monotonic();
  const Sides sides = currentSides(now);
  if (!isInnerClient(address, *sides.side)) return Peer::Untrusted;
  if (fresh(sides.zones, now) || isInnerClient(address, *sides.withoutZones)) return Peer::Trusted;
  // Only a stale reading lets this client in.
  return std::nullopt;
}

void PeerTrust::await(std::string_view address, std::function<void(Peer)> done) {
  Zones in;
  {
    std::lock_guard lk(mu_);
    const MonoTime now = env_->clock().monotonic();
    if (!stopping_ && zoneReader_.joinable()) {
      if (fresh(zones_, now)) {
        // In since the client was judged.
        in = zones_;
      } else {
        // The reading under way is joined, whenever it began: it ends
        // within its bound, so no one waits longer than one reading. None
        // under way: the next begins now.
        waiters_.push_back(Waiter{std::string(address), std::move(done)});
        wantZonesLocked(now);
        return;
      }
    }
  }
  // Without a reader no reading comes.
  done(in ? verdictOf(address, *sidesOf(in).side) : Peer::Untrusted);
}

}  // namespace korb
