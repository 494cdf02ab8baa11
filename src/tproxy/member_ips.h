// Device-group members are kept by MAC address; their IP addresses follow
// what the router currently hands out.
#pragma once

#include <map>
#include <string>

namespace korb {

class Store;

// MAC address (lower case) to current IP address of the router's LAN
// devices.
using LANDevices = std::map<std::string, std::string>;

// The router's current LAN devices. Reading them comes with the
// transparent-proxy subsystem; until then the list is empty, so no member
// ever looks moved.
LANDevices readLANDevices();

// Gives every member with a MAC address the IP address the devices list for
// it, logging each change; saves the store and gives true when anything
// changed.
bool applyLANDeviceIPs(Store& store, const LANDevices& devices);

bool UpdateGroupMemberIPs(Store& store);

}  // namespace korb
