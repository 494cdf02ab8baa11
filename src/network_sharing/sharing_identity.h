// Who this router is to the self-hosted servers it shares its exit with: a
// device name for people and a device ID that stays the same across restarts
// and reinstalls, so a server's share entry keeps belonging to this router.
#pragma once

#include <string>
#include <string_view>

namespace korb {

// The name-based UUID (version 5, URL namespace) of a name, in lower case.
std::string sharingUUIDv5(std::string_view name);

// What the ID derives from: the MAC address as given, or, when it is empty
// or all zeros, the machine ID read from machineIdPath (trimmed; empty when
// unreadable).
std::string sharingIdentitySource(std::string_view mac, const std::string& machineIdPath);

struct SharingDeviceID {
  std::string id;
  bool saveFailed = false;  // a new fallback ID could not be stored; used for this run only
};

// The ID of a source, or with none the fallback ID kept in dir's
// "network-sharing-device" (made, with a new random UUID, when it is missing
// or not a valid device ID).
SharingDeviceID sharingDeviceID(std::string_view source, const std::string& dir);

}  // namespace korb
