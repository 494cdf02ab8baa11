// A router in a network namespace of the test's own for the firewall tests:
// a br-lan bridge that is up, the transparent proxy aimed at the namespace
// (its commands run there, its LAN interfaces are the namespace's), a
// sandbox root for its rule files and the process log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/app/config.h"
#include "core/store/records.h"
#include "support/captured_log.h"
#include "support/netns.h"
#include "support/netns_runner.h"
#include "support/test_support.h"
#include "tproxy/transparent_proxy.h"

namespace korb::testing {

// The LAN interfaces as the namespace's kernel lists them.
TransparentProxy::LANInterfaces lanInterfacesOf(const NetNamespace& ns);

struct FirewallRouter {
  NetNamespace ns;
  TempRoot root;
  SharedConfig cfg;
  std::shared_ptr<NetnsRunner> runner;
  std::unique_ptr<TransparentProxy> proxy;
  CapturedLog log;

  // toolDir: the only programs the firewall sees ("" for the host's PATH).
  explicit FirewallRouter(const std::string& toolDir = "");
  bool ready() const { return ns.ok() && proxy != nullptr; }

  std::string run(const std::vector<std::string>& argv) const { return runIn(ns.name(), argv); }
  std::string ruleset() const { return run({"nft", "list", "ruleset"}); }
  // The policy-routing rules of one family that send mark 1 somewhere.
  int markRules(bool ipv6) const;
  std::string localRoutes(bool ipv6) const;
};

DeviceGroup deviceGroup(const std::string& name, std::vector<DeviceGroupMember> members, bool enabled = true,
                        bool allDevices = false);

}  // namespace korb::testing

namespace korb::testing {

// Whether this kernel hands TPROXY-diverted packets that enter on a bridge
// to a transparent socket: a LAN client behind a br-lan port sends one
// datagram through a router namespace whose only rule diverts it, and a
// transparent listener there waits for it. Some kernels count the rule but
// find no socket for bridged packets; UDP proxying cannot be seen there.
bool kernelDeliversTProxy();

}  // namespace korb::testing
