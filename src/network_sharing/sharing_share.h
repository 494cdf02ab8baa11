// The names derived from one router's share on a self-hosted server: they
// tie the server-side tunnel, probe inbound, probe account and health
// request to the router's device ID, so every party finds them again.
#pragma once

#include <string>
#include <string_view>

#include "core/store/records.h"

namespace korb {

// The reverse outbound on the server that leads into this router.
std::string sharingOutboundTag(const SelfHostedNetworkShare& share);
// The probe client's e-mail on the server.
std::string sharingProbeEmail(const SelfHostedNetworkShare& share);
// The server-side probe inbound.
std::string sharingProbeTag(const SelfHostedNetworkShare& share);
// The probe client's VLESS ID.
std::string sharingProbeUUID(const SelfHostedNetworkShare& share);
// The host name of the health probe; it ends in the reserved .invalid
// domain, so it can never be resolved or reached by accident.
std::string sharingHealthDomain(const SelfHostedNetworkShare& share);

// A korb-share or Xray version text names Xray 26.3.27 or newer.
bool supportsSharingVersion(std::string_view versionText);

}  // namespace korb
