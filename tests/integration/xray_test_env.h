// A router in a sandbox root for the Xray adapter's end-to-end tests: the
// xray stand-in (Debian's v2ray behind xray's command lines) at
// /usr/bin/xray, small geodata files, free ports for the engine's own
// listeners, a second v2ray serving vmess on loopback as the node's server,
// and a local HTTP server as the destination and the exit-IP service.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/strf.h"
#include "core/app/config.h"
#include "core/engine/kernel.h"
#include "core/store/records.h"
#include "core/system/node_test_utils.h"
#include "provisioning/xray_provision.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/geodata.h"
#include "support/local_http.h"
#include "support/netns.h"
#include "support/port_lock.h"
#include "support/test_support.h"
#include "xray/xray_manager.h"

namespace korb::testing {

// A start that only the engine's own limits bound.
inline CallContext startContext() { return CallContext::withTimeout(std::chrono::minutes(10)); }

inline std::string sourcePath(const std::string& rel) { return std::string(TANDU_SOURCE_DIR) + "/" + rel; }

inline bool haveV2Ray() { return ::access("/usr/bin/v2ray", X_OK) == 0 && ::access("/usr/bin/v2ctl", X_OK) == 0; }

inline std::string base64(const std::string& in) { return base64Encode(in); }

// A loopback port that is free now.
inline int freePort() { return freeListenPort(); }
// n loopback ports free now and all different: two asks of freePort may
// give the same port, which a server's configuration refuses.
inline std::vector<int> freePorts(size_t n) {
  std::vector<int> ports;
  while (ports.size() < n) {
    const int p = freePort();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

// Waits until something accepts connections on 127.0.0.1:port (of the
// namespace, when one is given).
bool waitListening(int port, std::chrono::milliseconds limit, const NetNamespace* ns = nullptr);

// A second v2ray serving vmess on 127.0.0.1, sending everything out direct;
// inside the namespace when one is given.
class VmessServer {
 public:
  explicit VmessServer(const NetNamespace* ns = nullptr);
  std::string link(const std::string& name) const;
  int port() const { return port_; }

 private:
  TempDir dir_;
  ChildProcess proc_;
  int port_ = 0;
  std::string id_ = "b831381d-6324-4d53-ad4f-8cda48b30811";
};

struct AppSandbox;
// Stores the node "香港" of server as the default exit and a device group
// of all devices that uses it; gives the node's ID.
int32_t addDefaultVmessNode(AppSandbox& sb, const VmessServer& server);

// Serves "/ip" (the caller's address, as an exit-IP service does, after
// ipDelay) and "/bytes?n=N" (N bytes), and counts the "/ip" requests; listens
// inside the namespace when one is given.
class ExitServer {
 public:
  explicit ExitServer(std::chrono::milliseconds ipDelay = std::chrono::milliseconds(0),
                      const NetNamespace* ns = nullptr);
  std::string url(const std::string& path) const { return http_.url(path); }
  int ipRequests() const { return ipRequests_.load(); }

 private:
  LocalHttpServer http_;
  std::atomic<int> ipRequests_{0};
};

// Puts the engine script at /usr/bin/xray under the root.
void installXrayEngine(const TempRoot& root, const std::string& engineScript);
// Readies a sandbox root for Xray starts: the stand-in, default geodata, free
// ports for the engine's own listeners and no geodata mirrors in cfg, a spawn
// record at spawnsFile.
void prepareXrayRouter(const TempRoot& root, SharedConfig& cfg, const std::string& spawnsFile);

// The sandbox router: root, stand-in, geodata, settings on free ports.
struct XrayRouter {
  EnginePortLock portLock;  // first: held while anything may bind the fixed ports
  TempRoot root;
  SharedConfig cfg;
  std::string spawns = root.at("/spawns");
  // What the router's Xray adapters share: fresh provisioning and traffic
  // baseline for each router.
  XrayEngineDeps xray = XrayEngineDeps::forEnv(root.env());

  explicit XrayRouter(const std::string& engineScript = "tests/engines/xray-standin.sh");
  ~XrayRouter();
  // Replaces the executable at /usr/bin/xray.
  void installEngine(const std::string& engineScript) const;
  int spawnCount() const;
  std::string xrayConfig() const { return root.read("/etc/tandu-proxy/xray.json"); }
};

// The sandbox router's Xray adapter, whose node tests ask a loopback
// exit-IP service where their traffic left.
struct XrayNodeTester {
  XrayRouter router;
  ExitServer exit;
  XrayManager xray;

  XrayNodeTester() : xray(&router.cfg, askingExit(router.xray, exit)) {}

 private:
  static const XrayEngineDeps& askingExit(XrayEngineDeps& deps, const ExitServer& exit) {
    deps.exitIPEndpoints = {exit.url("/ip")};
    return deps;
  }
};

ProxyNode vmessNode(int id, const std::string& link);

}  // namespace korb::testing
