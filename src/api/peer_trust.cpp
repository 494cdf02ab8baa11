#include "api/peer_trust.h"

#include <algorithm>

#include "api/default_routes.h"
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

}  // namespace

PeerTrust::PeerTrust(EnvPtr env, PeerTrustSources sources) : env_(std::move(env)), sources_(std::move(sources)) {
  if (!sources_.interfaces) sources_.interfaces = listNetInterfaces;
  if (!sources_.defaultRoutes) sources_.defaultRoutes = [] { return readDefaultRouteDevices(); };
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
    reading_ = false;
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

void PeerTrust::stop() {
  stop_.stop();
  std::thread reader;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    reader = std::move(zoneReader_);
  }
  cv_.notify_all();
  zonesIn_.notify_all();
  if (reader.joinable()) reader.join();
}

void PeerTrust::keepZonesFresh() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || zonesWanted_; });
    if (stopping_) return;
    // Taken as it begins: a client that asks meanwhile, with zones older
    // than this reading will be, asks for the next.
    zonesWanted_ = false;
    const MonoTime began = env_->clock().monotonic();
    zonesBegan_ = began;
    zonesDue_ = std::chrono::steady_clock::now() + kZoneReadBound;
    lk.unlock();
    auto fresh = std::make_shared<const ZoneReading>(ZoneReading{readZones(), began});
    lk.lock();
    // A reading the stop cut short says nothing of the zones.
    if (stopping_) return;
    zones_ = std::move(fresh);
    zonesBegan_.reset();
    readAt_.reset();  // the next client is judged by them
    zonesIn_.notify_all();
  }
}

bool PeerTrust::fresh(const Zones& zones, MonoTime now) { return zones && now - zones->at < kReadEvery; }

void PeerTrust::wantZonesLocked(MonoTime now) {
  if (!zoneReader_.joinable() || stopping_ || zonesWanted_ || fresh(zones_, now)) return;
  if (zonesBegan_ && now - *zonesBegan_ < kReadEvery) return;
  zonesWanted_ = true;
  cv_.notify_one();
}

PeerTrust::Zones PeerTrust::waitForFreshZones(MonoTime now) {
  std::unique_lock lk(mu_);
  const auto bound = std::chrono::steady_clock::now() + kZoneReadBound;
  for (;;) {
    if (stopping_ || !zoneReader_.joinable()) return nullptr;
    if (fresh(zones_, now)) return zones_;
    wantZonesLocked(now);
    // A reading under way that will do ends its wait at its own bound,
    // whoever asked for it: a hung ubus holds clients back once, not once
    // for each of them.
    auto until = bound;
    if (zonesBegan_ && now - *zonesBegan_ < kReadEvery) until = std::min(until, zonesDue_);
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    zonesIn_.wait_until(lk, until);
  }
}

Peer PeerTrust::classify(std::string_view address) {
  const MonoTime now = env_->clock().monotonic();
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
  if (read) sides = readSides(now, zones);
  if (!isInnerClient(address, *sides.side)) return Peer::Untrusted;
  if (fresh(sides.zones, now) || isInnerClient(address, *sides.withoutZones)) return Peer::Trusted;
  // Only a stale reading lets this client in.
  Zones current = waitForFreshZones(now);
  if (!current) return Peer::Untrusted;
  {
    std::lock_guard lk(mu_);
    if (sides_.zones == current) sides = sides_;
  }
  if (sides.zones != current) sides = readSides(now, current);
  return isInnerClient(address, *sides.side) ? Peer::Trusted : Peer::Untrusted;
}

}  // namespace korb
