// Opening and closing the sharing channel of one self-hosted server: the one
// sharing operation that changes a server. Opening checks the server's Xray,
// adds this router's share to its configuration with the compare-and-swap,
// opens the entry port, stores the reconciled record and only then lists the
// server for the workers.
#pragma once

#include <cstdint>

#include "network_sharing/network_sharing.h"
#include "self_hosted/self_hosted_service.h"

namespace korb {

// PUT "/api/network-sharing/node". Answers the sharing status on success.
SelfHostedAnswer setSharingChannel(SelfHostedServers& servers, NetworkSharingManager& sharing, int32_t serverId,
                                   bool enabled);

}  // namespace korb
