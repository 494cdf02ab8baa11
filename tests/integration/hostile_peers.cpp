/*
 * Builds a two-sided network around a router namespace and runs client traffic against it from
 * background threads. SidedRouter comes first, because Swarm and Poller bind to source addresses
 * it puts on each side's up0. Swarm drives many non-blocking connections from a single poll loop,
 * while Poller sends one blocking request at a time and records how each went. Both start their
 * thread in the constructor and stop it through an atomic flag followed by a join, and both
 * capture the namespace by reference, so it has to outlive them.
 */
#include "hostile_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strf.h"
#include "support/raw_client.h"
#include "support/test_support.h"

namespace korb::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The peer end is created straight inside the client's namespace, so both sides can call it up0.
// An empty routerAddr leaves the router end without an address, as a bridge port needs: there the
// address sits on br-lan. The first failing step is returned and earlier ones are not undone.
Status connectSides(const NetNamespace& router, const std::string& routerEnd, const std::string& routerAddr,
                    const NetNamespace& client, const std::string& clientAddr) {
  if (auto st = router.ip({"link", "add", routerEnd, "type", "veth", "peer", "name", "up0", "netns", client.name()});
      !st) {
    return st;
  }
  if (!routerAddr.empty()) {
    if (auto st = router.ip({"addr", "add", routerAddr, "dev", routerEnd}); !st) return st;
  }
  if (auto st = router.ip({"link", "set", routerEnd, "up"}); !st) return st;
  if (auto st = client.ip({"addr", "add", clientAddr, "dev", "up0"}); !st) return st;
  if (auto st = client.ip({"link", "set", "up0", "up"}); !st) return st;
  return client.ip({"link", "set", "lo", "up"});
}

// Many addresses at once: one `ip` run instead of one per address.
Status addAddresses(const NetNamespace& ns, const std::vector<std::string>& cidrs) {
  // A side with one LAN client gets here with an empty list, its only address having come from
  // connectSides().
  if (cidrs.empty()) return {};
  TempDir dir;
  std::string batch;
  for (const auto& c : cidrs) batch += "addr add " + c + " dev up0\n";
  if (auto w = writeFile(dir.file("batch"), batch, 0644); !w) return w;
  return ns.ip({"-batch", dir.file("batch")});
}

int64_t msSince(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

}  // namespace

std::string SidedRouter::lanClient(int n) { return strf("192.168.50.%d", 20 + n); }

std::string SidedRouter::wanClient(int n) {
  return n < 250 ? strf("100.64.1.%d", n + 1) : strf("100.64.2.%d", n - 249);
}

SidedRouter::SidedRouter(const NetNamespace& router, int lanClients, int wanClients) {
  if (!lan_.ok() || !wan_.ok()) {
    problem_ = lan_.ok() ? wan_.error() : lan_.error();
    return;
  }
  // Only the first error is kept, as later steps still run and tend to fail because of it.
  auto step = [&](Status st) {
    if (!st && problem_.empty()) problem_ = st.error().message();
  };
  step(router.ip({"link", "add", "br-lan", "type", "bridge"}));
  step(router.ip({"addr", "add", strf("%s/24", kLANAddress), "dev", "br-lan"}));
  step(router.ip({"link", "set", "br-lan", "up"}));
  step(connectSides(router, "lanport", "", lan_, lanClient(0) + "/24"));
  step(router.ip({"link", "set", "lanport", "master", "br-lan"}));
  step(connectSides(router, "wan", strf("%s/24", kWANAddress), wan_, "100.64.0.1/24"));
  step(router.ip({"route", "add", "default", "via", "100.64.0.1"}));
  std::vector<std::string> lan, wan;
  for (int n = 1; n < lanClients; ++n) lan.push_back(lanClient(n) + "/24");
  for (int n = 0; n < wanClients; ++n) wan.push_back(wanClient(n) + "/32");
  step(addAddresses(lan_, lan));
  step(addAddresses(wan_, wan));
}

Swarm::Swarm(const NetNamespace& ns, SwarmPlan plan) : plan_(std::move(plan)) {
  // thread_ is the last member declared, so the plan, the flag and the counters exist before run()
  // reads them.
  thread_ = std::thread([this, &ns] { ns.onThread([this] { run(); }); });
}

Swarm::~Swarm() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Each slot moves from connecting to open to closed, and back to connecting when the plan reopens.
// This one thread owns all the slots; other threads see only the atomics.
void Swarm::run() {
  struct Slot {
    std::string from;
    int fd = -1;
    bool connecting = false;
    SteadyClock::time_point nextDrip;
    SteadyClock::time_point reopenAt;
  };
  std::vector<Slot> slots;
  for (const auto& from : plan_.from) {
    for (int k = 0; k < plan_.perAddress; ++k) slots.push_back(Slot{from});
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(plan_.port));
  inet_pton(AF_INET, plan_.to.c_str(), &dst.sin_addr);
  auto open = [&](Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, s.from.c_str(), &src.sin_addr);
    (void)::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
    s.connecting = true;
    ++opened_;
  };
  // Refused connects and failed sends count as cut too. The 200 ms wait keeps a refusing service
  // from being retried in a tight loop.
  auto drop = [&](Slot& s) {
    ::close(s.fd);
    s.fd = -1;
    ++cut_;
    s.reopenAt = SteadyClock::now() + 200ms;
  };
  // A full send buffer (EAGAIN) counts as success, since the connection is still up. MSG_NOSIGNAL
  // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
  // process.
  auto sendSome = [](int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
  };
  for (auto& s : slots) open(s);
  std::vector<pollfd> fds;
  std::vector<Slot*> polled;
  char buf[4096];
  while (!stop_) {
    fds.clear();
    polled.clear();
    for (auto& s : slots) {
      if (s.fd < 0) continue;
      // Writability reports that the connect has finished. Asking for it afterwards would make
      // poll() return at once every time.
      fds.push_back(pollfd{s.fd, static_cast<short>(s.connecting ? POLLOUT : POLLIN), 0});
      // Closed slots are skipped, so index i of fds matches polled, not slots. The pointers hold
      // because slots never grows after the start.
      polled.push_back(&s);
    }
    (void)::poll(fds.data(), fds.size(), 50);
    const auto now = SteadyClock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
      Slot& s = *polled[i];
      const short ev = fds[i].revents;
      // Checked first because a refused connect can report POLLOUT along with the error and would
      // pass for an open connection.
      if (ev & (POLLERR | POLLHUP)) {
        drop(s);
      } else if (s.connecting && (ev & POLLOUT)) {
        s.connecting = false;
        s.nextDrip = now + plan_.pause;
        if (!sendSome(s.fd, plan_.opening)) drop(s);
      } else if (ev & POLLIN) {
        // An answer is read and dropped; the end of the connection is not.
        if (::recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0) drop(s);
      }
    }
    for (auto& s : slots) {
      if (s.fd >= 0 && !s.connecting && now >= s.nextDrip) {
        s.nextDrip = now + plan_.pause;
        if (!sendSome(s.fd, plan_.drip)) drop(s);
      } else if (s.fd < 0 && plan_.reopen && now >= s.reopenAt) {
        open(s);
      }
    }
  }
  for (auto& s : slots) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

Poller::Poller(const NetNamespace& ns, std::string from, std::string to, std::vector<Request> requests,
               std::chrono::milliseconds interval, std::chrono::milliseconds answerWait)
    : from_(std::move(from)),
      to_(std::move(to)),
      requests_(std::move(requests)),
      interval_(interval),
      answerWait_(answerWait) {
  thread_ = std::thread([this, &ns] {
    ns.onThread([this] {
      while (!stop_) {
        const auto round = SteadyClock::now();
        for (const Request& r : requests_) {
          const auto asked = SteadyClock::now();
          Client c(r.port, from_, to_);
          // A failed connect or send gives 0, the same as no answer in time.
          int status = c.connected() && c.send(r.text) ? c.readAnswer(answerWait_, nullptr, nullptr, &stop_) : 0;
          // A wait that finish() cut short is no sample.
          if (stop_ && status == 0) break;
          samples_.push_back(Sample{r.what, status, std::chrono::milliseconds(msSince(asked))});
        }
        while (!stop_ && SteadyClock::now() - round < interval_) std::this_thread::sleep_for(20ms);
      }
    });
  });
}

Poller::~Poller() { (void)finish(); }

std::vector<Poller::Sample> Poller::finish() {
  stop_ = true;
  // samples_ has no lock; the join is what makes reading it here correct. The destructor may call
  // this again, hence the joinable() check.
  if (thread_.joinable()) thread_.join();
  return samples_;
}

std::string slowSamples(const std::vector<Poller::Sample>& samples, std::chrono::milliseconds bar) {
  std::string list;
  int slow = 0;
  for (const auto& s : samples) {
    // A sample exactly at the bar is listed: 1000 ms against a bar of 1000 ms is a miss, and so is
    // a fast answer other than 200.
    if (s.status == 200 && s.took < bar) continue;
    ++slow;
    list += strf(", %s %d after %d ms", s.what, static_cast<int64_t>(s.status), static_cast<int64_t>(s.took.count()));
  }
  return strf("%d of %d missed %d ms%s", static_cast<int64_t>(slow), static_cast<int64_t>(samples.size()),
              static_cast<int64_t>(bar.count()), list);
}

}  // namespace korb::testing
