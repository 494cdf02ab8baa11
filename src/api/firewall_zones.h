// What the router's firewall calls inside and outside, read the way the LAN
// devices are read: ubus for the firewall's zones and for netifd's
// interfaces, which name the devices of each zone's networks. A zone that
// masquerades (the wan zone, and the VPN clients an owner adds to it or to a
// zone like it) faces the internet; lan, a guest network or a road-warrior
// VPN server's zone do not.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

namespace korb {

// ubus answers in milliseconds, but takes seconds while netifd or rpcd are
// busy (a network or firewall reload, which this service itself causes); a
// reading that fails there would fall back to trusting br-lan alone. A hung
// ubusd still must not hold a reading long: the first one comes before the
// API listens.
inline constexpr std::chrono::seconds kZoneReadTimeout{5};

struct FirewallZones {
  // Device names; a trailing "+" or "*" stands for any rest, as in a zone's
  // "device" list.
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

// Why a reading failed, apart from its detail (a byte of a garbled answer,
// an exit status), which may differ from one reading to the next: the
// error of every failure carries it (Error::find).
enum class ZoneReadFailure {
  ZonesCall,    // ubus gave no zones
  DumpCall,     // ubus gave no interface dump
  ZonesAnswer,  // the zones are not what ubus writes
  DumpAnswer,   // the dump is not what ubus writes
  NoZone,       // the firewall has no zone
};

// The zones from the answers of `ubus call uci get
// {"config":"firewall","type":"zone"}` and `ubus call network.interface
// dump`. A zone's networks become the devices netifd gives them (the layer-3
// device and the configured one, so both ends of a PPPoE link count); its
// "device" entries count as they are. A zone named "wan" is outside even
// where its masquerading was switched off. Fails when either answer is not
// what ubus gives, or when there is no zone at all.
Result<FirewallZones> firewallZonesOf(std::string_view zonesAnswer, std::string_view dumpAnswer);

// Both answers asked of ubus, kZoneReadTimeout each; cancel cuts them short.
Result<FirewallZones> readFirewallZones(const Env& env, const StopSignal* cancel);

// Whether a zone's device entry names the device.
bool zoneDeviceMatches(std::string_view entry, std::string_view device);

}  // namespace korb
