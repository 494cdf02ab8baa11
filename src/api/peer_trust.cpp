#include "api/peer_trust.h"

#include <algorithm>
#include <iterator>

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

Result<FirewallZones> PeerTrust::readZones(std::chrono::milliseconds bound) {
  return sources_.zones ? sources_.zones(stop_) : readFirewallZones(*env_, &stop_, bound);
}

void PeerTrust::start() {
  Result<FirewallZones> read = readZones(kZoneReadBound);
  auto first = std::make_shared<const ZoneReading>(ZoneReading{std::move(read), env_->clock().monotonic()});
  {
    std::lock_guard lk(mu_);
    if (stopping_ || zoneReader_.joinable()) return;
    zones_ = first;
    if (first->zones) good_ = first;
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
  using Steady = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    const MonoTime now = env_->clock().monotonic();
    if (std::vector<Waiter> late = takeLateLocked(now); !late.empty()) {
      // A reading asked for them alone is not needed any longer; one
      // asked for freshness is asked for again by the next client.
      if (waiters_.empty()) zonesWanted_ = false;
      lk.unlock();
      for (auto& w : late) w.done(Peer::Untrusted);
      lk.lock();
      continue;
    }
    if (!zonesWanted_) {
      // Those who wait have a reading asked for; their bounds are looked
      // at all the same.
      if (waiters_.empty()) {
        cv_.wait(lk);
      } else {
        cv_.wait_for(lk, kRetryMost);
      }
      continue;
    }
    if (const auto pause = retryAt_ - Steady::now(); pause > Steady::duration::zero()) {
      cv_.wait_for(lk, pause);
      continue;
    }
    // Taken as it begins. While it runs no other is asked for: a client
    // that needs fresher zones than the last joins it, and a busy ubus is
    // not asked again before it has answered. A reading for those who wait
    // lasts no longer than the last of them may wait: past that, it could
    // only refuse.
    zonesWanted_ = false;
    zonesBegan_ = now;
    std::chrono::milliseconds bound = kZoneReadBound;
    if (!waiters_.empty()) {
      MonoTime last = now;
      for (const auto& w : waiters_) last = std::max(last, w.due);
      bound = std::min<std::chrono::milliseconds>(kZoneReadBound,
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(last - now));
    }
    lk.unlock();
    Result<FirewallZones> read = readZones(bound);
    const MonoTime ended = env_->clock().monotonic();
    auto fresh = std::make_shared<const ZoneReading>(ZoneReading{std::move(read), ended});
    lk.lock();
    // A reading the stop cut short says nothing of the zones; stop gives
    // the verdicts of those who waited for it.
    if (stopping_) return;
    zones_ = fresh;
    if (fresh->zones) {
      good_ = fresh;
      retryAfter_ = kRetryFirst;
    } else {
      retryAt_ = Steady::now() + retryAfter_;
      retryAfter_ = std::min<std::chrono::milliseconds>(2 * retryAfter_, kRetryMost);
    }
    zonesBegan_.reset();
    readAt_.reset();  // the next client is judged by them
    std::vector<Waiter> waiting;
    waiting.swap(waiters_);
    if (waiting.empty()) continue;
    lk.unlock();
    const Sides sides = sidesOf(fresh);
    std::vector<Waiter> carried;
    for (auto& w : waiting) {
      // A failed reading judges no one the last good one called inside
      // (ubus stumbling while the firewall or network reloads): they wait
      // for the next, until their bound.
      if (!fresh->zones && ended < w.due && sides.good && isInnerClient(w.address, *sides.good)) {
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
    zonesWanted_ = true;
  }
}

std::vector<PeerTrust::Waiter> PeerTrust::takeLateLocked(MonoTime now) {
  std::vector<Waiter> late;
  auto keep = std::partition(waiters_.begin(), waiters_.end(), [now](const Waiter& w) { return w.due > now; });
  std::move(keep, waiters_.end(), std::back_inserter(late));
  waiters_.erase(keep, waiters_.end());
  return late;
}

bool PeerTrust::fresh(const Zones& zones, MonoTime now) {
  return zones && zones->zones && now - zones->at < kReadEvery;
}

bool PeerTrust::readLatelyLocked(MonoTime now) const { return zones_ && now - zones_->at < kReadEvery; }

void PeerTrust::wantZonesLocked(MonoTime now) {
  if (zonesWanted_ || zonesBegan_ || !zoneReader_.joinable() || stopping_ || readLatelyLocked(now)) return;
  zonesWanted_ = true;
  cv_.notify_one();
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
        // The reading under way is joined, whenever it began. None under
        // way: the next begins now, or once the pause after a failed one
        // has passed. The reader gives the verdict, at the latest when the
        // bound from the request has passed.
        waiters_.push_back(Waiter{std::string(address), std::move(done), now + kZoneReadBound});
        if (!zonesBegan_ && !zonesWanted_) {
          zonesWanted_ = true;
          cv_.notify_one();
        }
        return;
      }
    }
  }
  // Without a reader no reading comes.
  done(in ? verdictOf(address, *sidesOf(in).side) : Peer::Untrusted);
}

}  // namespace korb
