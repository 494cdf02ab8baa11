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

// One reading, both ubus calls together, ends within this. ubus answers in
// milliseconds, but takes seconds a call while netifd or rpcd are busy (a
// network or firewall reload, which this service itself causes): a reading
// of two calls of 3 s must still come in, or the guest networks would be
// refused for as long as the reload lasts. Clients that only a fresh
// reading lets in wait for it, so it also stays below the 10 s a listener
// gives any connection for its request head: a hung ubusd holds them no
// longer than the listener lets any client hold it, and the first reading,
// before the API listens, no longer than that either.
inline constexpr std::chrono::seconds kZoneReadBound{8};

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

// Both answers asked of ubus, within bound together (kZoneReadBound at
// most); cancel cuts them short.
Result<FirewallZones> readFirewallZones(const Env& env, const StopSignal* cancel,
                                        std::chrono::milliseconds bound = kZoneReadBound);

// Whether a zone's device entry names the device.
bool zoneDeviceMatches(std::string_view entry, std::string_view device);

}  // namespace korb
