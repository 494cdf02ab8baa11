// What the web API shows of self-hosted servers: each record without any of
// its secrets (SSH password, private key and passphrase, uploaded TLS pair,
// REALITY keys), with a has_* flag where the page needs to know one is set,
// and each link with its share link built afresh.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "core/store/records.h"

namespace korb {

nlohmann::ordered_json newSelfHostedServerResponse(const SelfHostedServer& s);
nlohmann::ordered_json newSelfHostedLinkResponse(const SelfHostedServer& s, const SelfHostedLink& l);

// The protocol table as the page reads it: id, label, tls, udp per row.
nlohmann::ordered_json selfHostedProtocolsResponse();

// The list answer: {"servers": [views in store order], "protocols": [rows]}.
nlohmann::ordered_json selfHostedServersResponse(const std::vector<SelfHostedServer>& servers);

}  // namespace korb
