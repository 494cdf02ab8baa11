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

PeerTrust::PeerTrust(EnvPtr env, PeerTrustSources sources)
    : env_(std::move(env)), sources_(std::move(sources)), walks_(sources_.walk) {
  if (!sources_.interfaces) sources_.interfaces = listNetInterfaces;
  if (!sources_.defaultRoutes) sources_.defaultRoutes = [] { return readDefaultRouteDevices(); };
  if (!sources_.connectionMaker) {
    // A connection whose ends the kernel cannot give is judged by its
    // address: it is broken already and brings no request.
    sources_.connectionMaker = [](int fd) {
      const auto ends = connectionEndsOf(fd);
      return ends ? connectionMakerOf(*ends) : ConnectionMaker{};
    };
  }
}

PeerTrust::~PeerTrust() { stop(); }

Result<FirewallZones> PeerTrust::readZones() {
  return sources_.zones ? sources_.zones(stop_) : readFirewallZones(*env_, &stop_);
}

void PeerTrust::start() {
  Result<FirewallZones> read = readZones();
  auto first = std::make_shared<const ZoneReading>(ZoneReading{std::move(read), env_->clock().monotonic()});
  {
    std::lock_guard lk(mu_);
    if (stopping_ || zoneReader_.joinable()) return;
    zones_ = first;
    if (first->zones) {
      good_ = first;
    } else {
      failedInRow_ = 1;
    }
    zoneReader_ = std::thread([this] { keepZonesFresh(); });
  }
  // The first reading, so that start-up says at once when only br-lan
  // counts.
  readSides(env_->clock().monotonic(), first, first->zones ? first : nullptr);
}

PeerTrust::Sides PeerTrust::readSides(MonoTime now, const Zones& zones, const Zones& good) {
  static const Result<FirewallZones> kNotRead = fail("防火墙区域尚未读取");
  const std::vector<SystemInterface> interfaces = sources_.interfaces();
  const Result<std::vector<std::string>> routes = sources_.defaultRoutes();
  const Result<FirewallZones>& zoneResult = zones ? zones->zones : kNotRead;
  Sides fresh{std::make_shared<const InnerSide>(innerSideOf(interfaces, zoneResult, routes)),
              std::make_shared<const InnerSide>(innerSideOf(interfaces, kNotRead, routes)), nullptr, zones};
  if (good == zones) {
    if (good) fresh.good = fresh.side;
  } else if (good) {
    fresh.good = std::make_shared<const InnerSide>(innerSideOf(interfaces, good->zones, routes));
  }
  const std::string cause = fresh.side->fallback.empty() ? "" : causeOf(zoneResult, routes);
  bool say = false;
  {
    std::lock_guard lk(mu_);
    // Zones read meanwhile are the next client's to judge by.
    if (zones == zones_ && good == good_) {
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
  Zones zones, good;
  bool read = false;
  {
    std::lock_guard lk(mu_);
    sides = sides_;
    if (!sides.side || ((!readAt_ || now - *readAt_ >= kReadEvery) && !reading_)) {
      read = true;
      reading_ = true;
      zones = zones_;
      good = good_;
    }
    wantZonesLocked(now);
  }
  if (!read) return sides;
  sides = readSides(now, zones, good);
  std::lock_guard lk(mu_);
  reading_ = false;
  return sides;
}

PeerTrust::Sides PeerTrust::sidesOf(const Zones& zones) {
  Zones good;
  {
    std::lock_guard lk(mu_);
    if (sides_.zones == zones && sides_.side) return sides_;
    good = good_;
  }
  return readSides(env_->clock().monotonic(), zones, good);
}

void PeerTrust::stop() {
  // Who made a connection is not looked for any longer: those who wait
  // for it are strangers.
  walks_.stop();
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
    Result<FirewallZones> read = readZones();
    const MonoTime ended = env_->clock().monotonic();
    auto fresh = std::make_shared<const ZoneReading>(ZoneReading{std::move(read), ended});
    lk.lock();
    // A reading the stop cut short says nothing of the zones; stop gives
    // the verdicts of those who waited for it.
    if (stopping_) return;
    zones_ = fresh;
    if (fresh->zones) {
      good_ = fresh;
      failedInRow_ = 0;
    } else {
      ++failedInRow_;
    }
    zonesBegan_.reset();
    readAt_.reset();  // the next client is judged by them
    std::vector<Waiter> waiting;
    waiting.swap(waiters_);
    if (waiting.empty()) continue;
    // A reading that failed at once (ubus stumbling while the firewall or
    // network reloads) is tried once more for those the last good reading
    // called inside; one that took long leaves them no time for another.
    const bool again = !fresh->zones && failedInRow_ == 1 && ended - began < kZoneReadBound / 2;
    lk.unlock();
    const Sides sides = sidesOf(fresh);
    std::vector<Waiter> carried;
    for (auto& w : waiting) {
      if (again && sides.good && isInnerClient(w.address, *sides.good)) {
        carried.push_back(std::move(w));
      } else {
        w.done(verdictOf(w.address, *sides.side));
      }
    }
    lk.lock();
    if (carried.empty()) continue;
    if (stopping_) {
      lk.unlock();
      for (auto& w : carried) w.done(Peer::Untrusted);
      return;
    }
    for (auto& w : carried) waiters_.push_back(std::move(w));
    wantZonesLocked(env_->clock().monotonic());
  }
}

bool PeerTrust::fresh(const Zones& zones, MonoTime now) {
  return zones && zones->zones && now - zones->at < kReadEvery;
}

bool PeerTrust::readLatelyLocked(MonoTime now) const {
  return zones_ && now - zones_->at < kReadEvery && (zones_->zones || failedInRow_ > 1);
}

bool PeerTrust::wantZonesLocked(MonoTime now) {
  if (zonesWanted_ || zonesBegan_) return true;
  if (!zoneReader_.joinable() || stopping_ || readLatelyLocked(now)) return false;
  zonesWanted_ = true;
  cv_.notify_one();
  return true;
}

ConnectionJudgement PeerTrust::connection(int fd, std::string_view address) {
  const ConnectionMaker maker = sources_.connectionMaker(fd);
  std::shared_ptr<MakerCheck> check;
  {
    std::lock_guard lk(mu_);
    makers_.erase(fd);
    if (maker.kind == ConnectionMaker::Kind::ServiceChild) {
      auto child = std::make_shared<MakerCheck>();
      child->byChild = true;
      makers_.emplace(fd, std::move(child));
    } else if (maker.kind == ConnectionMaker::Kind::Unmarked) {
      check = std::make_shared<MakerCheck>();
      makers_.emplace(fd, check);
    }
  }
  if (maker.kind == ConnectionMaker::Kind::ServiceChild) return {Peer::Untrusted, true};
  if (check) walks_.ask(maker.inode, [this, check](bool byChild) { walked(check, byChild); });
  // Until a walk has found who made it, the connection of this host counts
  // by its address (the router's), so that a burst of the router's own
  // tools keeps the room kept for trusted peers; its requests wait for the
  // walk. A client that only a fresh zone reading can judge is inside by
  // the last good one: it keeps a trusted peer's room meanwhile, so that a
  // page opening its connections at once after an idle spell is not cut to
  // a stranger's share when the reading is slow to come. Its requests wait
  // for the reading all the same, and the connection counts on the side
  // its first request is judged to be on.
  return {byAddress(address).value_or(Peer::Trusted), false};
}

void PeerTrust::walked(const std::shared_ptr<MakerCheck>& check, bool byChild) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard lk(mu_);
    check->byChild = byChild;
    waiting.swap(check->waiting);
  }
  for (auto& done : waiting) done(byChild);
}

bool PeerTrust::byServiceChild(int fd) {
  std::lock_guard lk(mu_);
  auto it = makers_.find(fd);
  return it != makers_.end() && it->second->byChild.value_or(false);
}

std::optional<Peer> PeerTrust::request(int fd, std::string_view address) {
  if (fd >= 0) {
    std::lock_guard lk(mu_);
    if (auto it = makers_.find(fd); it != makers_.end()) {
      if (!it->second->byChild) return std::nullopt;
      if (*it->second->byChild) return Peer::Untrusted;
    }
  }
  return byAddress(address);
}

std::optional<Peer> PeerTrust::byAddress(std::string_view address) {
  const MonoTime now = env_->clock().monotonic();
  const Sides sides = currentSides(now);
  const bool good = sides.zones && sides.zones->zones;
  // Without a good reading only what counts without zones is inside.
  if (!sides.good) return isInnerClient(address, *sides.withoutZones) ? Peer::Trusted : Peer::Untrusted;
  if (!isInnerClient(address, good ? *sides.side : *sides.good)) return Peer::Untrusted;
  if ((good && fresh(sides.zones, now)) || isInnerClient(address, *sides.withoutZones)) return Peer::Trusted;
  // Only a stale reading, or one before a failed one, lets this client in.
  return std::nullopt;
}

void PeerTrust::await(int fd, std::string_view address, std::function<void(Peer)> done) {
  if (fd >= 0) {
    std::unique_lock lk(mu_);
    if (auto it = makers_.find(fd); it != makers_.end()) {
      if (!it->second->byChild) {
        it->second->waiting.push_back([this, client = std::string(address), done = std::move(done)](bool byChild) {
          if (byChild) return done(Peer::Untrusted);
          if (auto peer = byAddress(client)) return done(*peer);
          awaitZones(client, done);
        });
        return;
      }
      if (*it->second->byChild) {
        lk.unlock();
        return done(Peer::Untrusted);
      }
    }
  }
  awaitZones(address, std::move(done));
}

void PeerTrust::awaitZones(std::string_view address, std::function<void(Peer)> done) {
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
        // under way: the next begins now, unless ubus failed twice within
        // the last second: then the last reading judges.
        waiters_.push_back(Waiter{std::string(address), std::move(done)});
        if (wantZonesLocked(now)) return;
        done = std::move(waiters_.back().done);
        waiters_.pop_back();
        in = zones_;
      }
    }
  }
  // Without a reader no reading comes.
  done(in ? verdictOf(address, *sidesOf(in).side) : Peer::Untrusted);
}

}  // namespace korb
