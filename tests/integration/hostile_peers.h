// The service's router with an inner and an outer side, and the clients on
// each: the owner's page polling from the LAN, and strangers on the WAN
// side holding connections open from many addresses.
//
// The router namespace (the harness's) gets br-lan 192.168.50.1/24 with a
// LAN namespace behind it, and a WAN interface 100.64.0.2/24 that holds the
// default route, with a WAN namespace behind it whose addresses come from
// 100.64.1.0/24 and 100.64.2.0/24. LAN clients are trusted peers, WAN ones
// are not.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/peak_memory.h"

namespace korb::testing {

class SidedRouter {
 public:
  static constexpr const char* kLANAddress = "192.168.50.1";
  static constexpr const char* kWANAddress = "100.64.0.2";

  // lanClients addresses from 192.168.50.20 on, wanClients from 100.64.1.1
  // on, all added at once.
  SidedRouter(const NetNamespace& router, int lanClients, int wanClients);

  const std::string& problem() const { return problem_; }
  bool ok() const { return problem_.empty(); }
  const NetNamespace& lan() const { return lan_; }
  const NetNamespace& wan() const { return wan_; }
  // The n-th client address of a side (from 0).
  static std::string lanClient(int n);
  static std::string wanClient(int n);

 private:
  NetNamespace lan_, wan_;
  std::string problem_;
};

// Connections held open from the given addresses, perAddress from each:
// each sends opening, then drip every pause. A connection the service ends
// is opened again a moment later when reopen is set.
struct SwarmPlan {
  std::vector<std::string> from;
  int perAddress = 1;
  std::string to;
  int port = 0;
  std::string opening;
  std::string drip;
  std::chrono::milliseconds pause{2000};
  bool reopen = true;
};

class Swarm {
 public:
  Swarm(const NetNamespace& ns, SwarmPlan plan);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  int opened() const { return opened_.load(); }
  int cut() const { return cut_.load(); }

 private:
  void run();

  SwarmPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::atomic<int> cut_{0};
  std::thread thread_;
};

// One request after another on a fresh connection every interval, timed
// from the connect to the whole answer.
class Poller {
 public:
  struct Sample {
    std::string what;
    int status = 0;  // 0: no answer in time
    std::chrono::milliseconds took{0};
  };
  struct Request {
    std::string what;
    int port = 0;
    std::string text;  // the whole request
  };

  // Each answer is waited for answerWait at most; finish() ends a wait.
  Poller(const NetNamespace& ns, std::string from, std::string to, std::vector<Request> requests,
         std::chrono::milliseconds interval = std::chrono::milliseconds(500),
         std::chrono::milliseconds answerWait = std::chrono::seconds(3));
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Stops polling and gives every sample taken.
  std::vector<Sample> finish();

 private:
  std::string from_, to_;
  std::vector<Request> requests_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds answerWait_;
  std::atomic<bool> stop_{false};
  std::vector<Sample> samples_;
  std::thread thread_;
};

// "N of M missed 1000 ms, what 0 after 3001 ms, …" for the samples that
// were not a 200 within the bar.
std::string slowSamples(const std::vector<Poller::Sample>& samples, std::chrono::milliseconds bar);

}  // namespace korb::testing
