// What the rest of the service may use of network sharing: the manager as
// the App, the web API and the self-hosted servers see it, and the names
// that tie one router's share on a server to that router, which the server's
// configuration and the router's own workers must agree on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/app/collaborators.h"
#include "core/store/records.h"
#include "self_hosted/self_hosted_service.h"

namespace korb {

class NetworkSharing : public SharingService, public SelfHostedSharing {
 public:
  // Sharing on or off and the LAN ranges; every worker stops and the loop
  // starts what the new settings call for.
  virtual Status update(bool enabled, bool allowLan, const std::string& lanNetworks) = 0;
};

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

// Device IDs as servers and file names accept them: 1 to 64 letters, digits
// and hyphens.
bool validSharingDeviceID(std::string_view id);

}  // namespace korb
