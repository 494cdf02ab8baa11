// Device-group members are kept by MAC address; their IP addresses follow
// what the router currently hands out, so DHCP moving a device does not take
// it out of its group's routing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/store/records.h"

namespace korb {

class Store;

// Normalised MAC (lower-case pairs joined by ":") to current IP address.
using MACToIP = std::map<std::string, std::string>;

// The LAN devices found now, by MAC.
MACToIP ResolveMAC2IP(const Env& env);

// One member whose device now has another address.
struct MemberIPChange {
  std::string deviceName;
  std::string mac;  // as stored
  std::string oldIP;
  std::string newIP;
  bool operator==(const MemberIPChange&) const = default;
};

// The members of group whose MAC (lower-cased, otherwise as stored) is on
// the LAN now under another address, in member order. Members without a MAC
// and devices not seen now change nothing.
std::vector<MemberIPChange> memberIPChanges(const DeviceGroup& group, const MACToIP& devices);

// Writes changes into the stored group: only members that still carry the
// MAC and the old address get the new one, so a member list edited since the
// changes were worked out keeps its edits.
void applyMemberIPChanges(DeviceGroup& stored, const std::vector<MemberIPChange>& changes);

// Moves every member to its device's current address, logging each move;
// saves once when anything moved and then answers true.
bool refreshGroupMemberIPs(Store& store, const MACToIP& devices);

// The same with the devices found now.
bool UpdateGroupMemberIPs(const Env& env, Store& store);

}  // namespace korb
