// The LAN devices of an OpenWrt router: the LAN scope comes from netifd's
// interface dump and the dhcp and firewall configuration (all through ubus),
// the devices from dnsmasq's lease file and the kernel's ARP table. Each call
// reads everything afresh and never fails: a source that is missing, broken
// or too slow contributes nothing.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "core/store/records.h"
#include "tproxy/lan_device_filter.h"
#include "tproxy/lan_network.h"
#include "tproxy/tproxy_service.h"

namespace korb {

inline constexpr const char* kDHCPLeasesPath = "/tmp/dhcp.leases";
inline constexpr const char* kARPTablePath = "/proc/net/arp";
// ubus answers in milliseconds; a hung ubusd must not stall the caller.
inline constexpr std::chrono::seconds kUbusTimeout{2};

// One interface of "ubus call network.interface dump".
struct OpenWrtInterface {
  std::string name;  // the logical network ("lan", "wan6", …)
  bool up = false;
  std::string device;
  std::string l3Device;
  struct Address {
    std::string address;
    int32_t mask = 0;
  };
  std::vector<Address> addresses;  // "ipv4-address"
};

// Standard output of "ubus call OBJECT METHOD [MESSAGE]", or empty when ubus
// is missing, fails or does not answer within kUbusTimeout.
std::string ubusLANRead(const Env& env, std::string_view object, std::string_view method, std::string_view message);

// The network names of a uci "network" option: a list's texts, or a text's
// words.
std::vector<std::string> uciNetworkNames(const nlohmann::json& value);

// The interfaces of a dump; empty when it does not parse.
std::vector<OpenWrtInterface> parseInterfaceDump(std::string_view dump);

// The LAN scope: the networks of every up interface that the dhcp
// configuration serves (or that is "lan" or in the "lan" zone) and that is
// neither in a "wan" zone nor named wan…/wwan…. Only when the dump lists no
// interface at all do the kernel's "br-lan" and "lan" stand in for it.
LANDeviceScope openWrtLANScope(std::string_view dump, std::string_view dhcp, std::string_view zones,
                               const std::vector<SystemInterface>& interfaces);

}  // namespace korb
