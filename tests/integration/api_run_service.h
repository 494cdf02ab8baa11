// The real service for the running-system API's tests: a sandbox root with
// the xray stand-in (v2ray behind Xray's command lines) at /usr/bin/xray,
// small geodata files, a vmess node and a device group of all devices, in a
// network namespace of its own (its engines' fixed ports and its firewall
// rules stay there). OpenWrt's ubus and opkg are stand-ins on its PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_service.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

struct RunServiceOptions {
  // proxy_engine of config.json.
  std::string engine = "xray";
  // A file at /usr/bin/mihomo, so the mihomo engine counts as installed.
  bool mihomoInstalled = false;
  // The mihomo stand-in (v2ray behind mihomo's command lines) at
  // /usr/bin/mihomo, so mihomo runs and carries traffic.
  bool mihomoStandIn = false;
  // Packages the opkg stand-in can install.
  std::vector<std::string> opkgPackages;
  // Added to the service's environment.
  std::map<std::string, std::string> env;
  // Runs once the namespace and the root are ready and before the service
  // starts: peers inside the namespace, a data.json of the test's own, more
  // of the service's environment.
  std::function<void(const NetNamespace&, const TempRoot&, std::map<std::string, std::string>& env)> prepare;
};

class RunService {
 public:
  explicit RunService(RunServiceOptions options = {});
  ~RunService();
  RunService(const RunService&) = delete;
  RunService& operator=(const RunService&) = delete;

  // Empty when the service answers; otherwise why not.
  const std::string& problem() const { return problem_; }

  // A request of the LuCI pages.
  CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const;
  // The answer's body as JSON (discarded when it is none).
  static nlohmann::json json(const CurlAnswer& a);

  // PIDs of the Xray engines started so far, in order.
  std::vector<pid_t> xrayPIDs() const;
  // Polls until check holds.
  static bool waitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit);
  std::string log() const { return process_.stderrText(); }
  // Signals the service and waits for its end (its status, none when it
  // did not end in time).
  void signal(int sig) const { process_.signal(sig); }
  std::optional<int> wait(std::chrono::milliseconds limit) { return process_.wait(limit); }
  size_t logCount(const std::string& text) const;
  std::string opkgCalls() const;

  const TempRoot& root() const { return root_; }
  const NetNamespace& ns() const { return ns_; }

 private:
  NetNamespace ns_;
  TempRoot root_;
  TempDir out_;
  int port_ = 19080;  // the namespace has nothing else listening
  ChildProcess process_;
  std::string problem_;
};

}  // namespace korb::testing
