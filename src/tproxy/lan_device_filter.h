// Which of the router's neighbours count as LAN devices: the LAN scope (the
// LAN networks per interface and the router's own addresses), and the device
// list built from the DHCP leases and the ARP table inside that scope.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"
#include "tproxy/lan_network.h"

namespace korb {

class LANDeviceScope {
 public:
  // Takes "address/prefix" of an IPv4 (or IPv4-mapped) address on a named
  // interface: the address becomes one of the router's own, its network
  // joins the interface's. Anything else is ignored.
  void add(std::string_view interface, std::string_view cidr);

  // Whether ip (dotted IPv4) is a device address of the LAN: a global
  // unicast address that is not the router's own and lies in a network of
  // the interface (of any interface when the name is empty) without being
  // that network's own or broadcast address.
  bool contains(std::string_view ip, std::string_view interface) const;

  bool empty() const { return networks_.empty(); }
  const std::map<std::string, std::vector<IPv4Net>, std::less<>>& networks() const { return networks_; }

 private:
  bool inNetworks(uint32_t ip, const std::vector<IPv4Net>& nets) const;

  std::map<std::string, std::vector<IPv4Net>, std::less<>> networks_;  // masked networks
  std::set<uint32_t> local_;
};

// A hardware address in any of the notations "aa:bb:cc:dd:ee:ff",
// "AA-BB-CC-DD-EE-FF" and "aabb.ccdd.eeff" as lower-case pairs joined by
// ":"; empty for anything that is not a 6-byte unicast address or is all
// zeros.
std::string normalizedDeviceMAC(std::string_view text);

// The devices of the DHCP lease file and the ARP table (their whole texts)
// that lie inside scope, one per MAC, sorted. A lease beats an ARP entry;
// among leases a never-expiring one, then the later expiry wins; nowUnix
// decides which leases have expired.
std::vector<DeviceGroupMember> collectOpenWrtLANDevices(std::string_view leases, std::string_view arp,
                                                        const LANDeviceScope& scope, int64_t nowUnix);

// By IPv4 address, then by MAC.
std::vector<DeviceGroupMember> sortedLANDevices(const std::map<std::string, DeviceGroupMember>& byMAC);

}  // namespace korb
