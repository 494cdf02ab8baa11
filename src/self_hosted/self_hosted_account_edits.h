// Edits of the accounts a self-hosted server's Xray serves, made on a copy
// of its configuration that the caller then applies with the
// compare-and-swap: a new link's account joins the one inbound of its
// protocol and port (or comes as an inbound of its own), and deleted links'
// accounts leave with their sharing routes and management entries.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// server already lists link among its links. An account that is there
// already gives the configuration back unchanged.
Result<nlohmann::json> addSelfHostedRemoteLink(const nlohmann::json& config, const SelfHostedServer& server,
                                               const SelfHostedLink& link, const Clock& clock = systemClock());

// Removes the links' accounts, their "korb-sharing-link-" routes and their
// management entries; an inbound left without accounts goes, except the
// VLESS-REALITY inbound the server's keys come from, which stays (empty, as
// a fresh deploy has it): without it the next read would drop the record's
// keys, and the next VLESS account or a share would get new ones that no
// existing link or share knows.
nlohmann::json deleteSelfHostedRemoteLinks(const nlohmann::json& config, const SelfHostedServer& server,
                                           const std::vector<SelfHostedLink>& links);

}  // namespace korb
