// The Xray configuration of a self-hosted server, built from its record: the
// main VLESS-REALITY inbound on the Xray port that carries every "vless"
// account, one inbound per account of the other protocols, the two
// outbounds, the log level and the management record. Keys come out in
// ascending byte order, indented by two spaces.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb {

Result<std::string> buildSelfHostedXrayConfig(const SelfHostedServer& s, const Clock& clock = systemClock());

// Appends the inbounds of the server's non-"vless" links to config["inbounds"]
// (which must be an array). No two of them may share a port over one
// transport, nor take the SSH or the REALITY port over TCP. On an error the
// array may hold the inbounds of earlier links; the caller drops the config.
Status appendSelfHostedInbounds(nlohmann::json& config, const SelfHostedServer& s, const Clock& clock = systemClock());

// The owner's disabled accounts stay on the server but out of service: each
// gets a routing rule into the blackhole outbound, tagged as the sharing
// routes tag link rules so that later route edits and account deletes find
// it. Adds nothing when no link is disabled.
void routeDisabledSelfHostedLinks(nlohmann::json& config, const SelfHostedServer& s);

}  // namespace korb
