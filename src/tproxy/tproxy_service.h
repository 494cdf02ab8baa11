// What the rest of the service may use of the transparent proxy: the LAN's
// networks and devices and the connection-tracking table. Other subsystems
// include this header only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/store/records.h"
#include "core/system/connection_rows.h"
#include "core/system/net_interfaces.h"

namespace korb {

// An IPv4 address with a prefix length; numbers in host byte order.
struct IPv4Net {
  uint32_t addr = 0;
  int prefix = 32;

  uint32_t mask() const { return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
  uint32_t network() const { return addr & mask(); }
  // Masks both sides, so an interface's own address serves as the network.
  bool contains(uint32_t ip) const { return (ip & mask()) == network(); }
  bool operator==(const IPv4Net&) const = default;
};

// The IPv4 addresses (with their prefixes) of the detected LAN interfaces,
// in interface order, then in the kernel's address order.
std::vector<IPv4Net> getLANIPv4Nets();
// The same among the given interfaces.
std::vector<IPv4Net> getLANIPv4Nets(const std::vector<SystemInterface>& interfaces);

// Whether ip is an address (IPv4, or IPv4-mapped) inside one of nets.
bool ipInNets(std::string_view ip, const std::vector<IPv4Net>& nets);

// The sources whose traffic the device groups send through the proxy.
struct ProxiedSources {
  bool all = false;  // an enabled all-devices group
  std::unordered_set<std::string> ips;

  static ProxiedSources of(const std::vector<DeviceGroup>& enabledGroups);
  bool contains(const std::string& ip) const { return all || ips.contains(ip); }
};

inline constexpr const char* kConntrackPath = "/proc/net/nf_conntrack";

// Offers every row of the table at path to rows until it is full. Errors
// name the path: "open PATH: no such file or directory".
Status readConntrackTable(const std::string& path, const ProxiedSources& proxied, CaptureRows& rows,
                          std::string_view protoFilter);

// The LAN devices now, sorted by address; empty when none is found.
std::vector<DeviceGroupMember> getOpenWrtLANDevices(const Env& env);

}  // namespace korb
