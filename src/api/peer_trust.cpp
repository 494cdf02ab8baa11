#include "api/peer_trust.h"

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
  auto first = std::make_shared<const Result<FirewallZones>>(readZones());
  {
    std::lock_guard lk(mu_);
    if (stopping_ || zoneReader_.joinable()) return;
    zones_ = first;
    zonesAt_ = env_->clock().monotonic();
    zoneReader_ = std::thread([this] { keepZonesFresh(); });
  }
  // The first reading, so that start-up says at once when only br-lan
  // counts.
  readSide(env_->clock().monotonic(), first);
}

std::shared_ptr<const InnerSide> PeerTrust::readSide(MonoTime now, const Zones& zones) {
  static const Result<FirewallZones> kNotRead = fail("防火墙区域尚未读取");
  const Result<FirewallZones>& zoneResult = zones ? *zones : kNotRead;
  const Result<std::vector<std::string>> routes = sources_.defaultRoutes();
  auto fresh = std::make_shared<const InnerSide>(innerSideOf(sources_.interfaces(), zoneResult, routes));
  const std::string cause = fresh->fallback.empty() ? "" : causeOf(zoneResult, routes);
  bool say = false;
  {
    std::lock_guard lk(mu_);
    side_ = fresh;
    readAt_ = now;
    reading_ = false;
    say = !cause.empty() && cause != fallbackLogged_;
    fallbackLogged_ = cause;
  }
  if (say) KLOG("[API] ⚠ 无法按防火墙区域判断内网（%s），只信任 br-lan、本机地址和回环", fresh->fallback);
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
  if (reader.joinable()) reader.join();
}

void PeerTrust::keepZonesFresh() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || zonesWanted_; });
    if (stopping_) return;
    lk.unlock();
    auto fresh = std::make_shared<const Result<FirewallZones>>(readZones());
    lk.lock();
    zones_ = std::move(fresh);
    zonesAt_ = env_->clock().monotonic();
    zonesWanted_ = false;
    readAt_.reset();  // the next client is judged by them
  }
}

Peer PeerTrust::classify(std::string_view address) {
  const MonoTime now = env_->clock().monotonic();
  std::shared_ptr<const InnerSide> side;
  Zones zones;
  bool read = false;
  {
    std::lock_guard lk(mu_);
    side = side_;
    if (!side || ((!readAt_ || now - *readAt_ >= kReadEvery) && !reading_)) {
      read = true;
      reading_ = true;
      zones = zones_;
    }
    if (zoneReader_.joinable() && !zonesWanted_ && (!zonesAt_ || now - *zonesAt_ >= kReadEvery)) {
      zonesWanted_ = true;
      cv_.notify_one();
    }
  }
  if (read) side = readSide(now, zones);
  return isInnerClient(address, *side) ? Peer::Trusted : Peer::Untrusted;
}

}  // namespace korb
