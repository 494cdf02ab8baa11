// Share links to mihomo proxy entries: one map in mihomo's proxy vocabulary
// per node, named by the node's engine tag, or none when the link cannot be
// used. Nothing here throws or logs, except the one line for a scheme that
// no reader knows. Every reader reads only the node's link (trimmed) and
// its outbound tag, and keeps no state.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/links/link_form.h"
#include "core/store/records.h"

namespace korb::mihomo {

// Maps are sorted by key (nlohmann::json), which the YAML writer keeps.
using ProxyEntry = nlohmann::json;

// The entry with the link's certificate pin applied: "fingerprint" set and
// "skip-cert-verify" removed. A pin that cannot be read drops the node.
std::optional<ProxyEntry> parseLinkToProxy(const ProxyNode& node);
// The same from the node's link read once (trimmed).
std::optional<ProxyEntry> parseLinkToProxy(const ProxyNode& node, const LinkForm& form);
// The scheme dispatch without the pin.
std::optional<ProxyEntry> parseLinkToProxyUnpinned(const ProxyNode& node);
std::optional<ProxyEntry> parseLinkToProxyUnpinned(const ProxyNode& node, const LinkForm& form);

// Schemes both engines read.
std::optional<ProxyEntry> parseHTTP(const ProxyNode& node);
std::optional<ProxyEntry> parseVLESS(const ProxyNode& node);
std::optional<ProxyEntry> parseVMess(const ProxyNode& node);
// A vmess entry from the link's decoded payload.
std::optional<ProxyEntry> parseVMessPayload(const ProxyNode& node, const nlohmann::json& payload);
std::optional<ProxyEntry> parseSOCKS(const ProxyNode& node);
std::optional<ProxyEntry> parseShadowsocks(const ProxyNode& node);
std::optional<ProxyEntry> parseTrojan(const ProxyNode& node);
std::optional<ProxyEntry> parseHysteria2(const ProxyNode& node);

// Schemes only mihomo reads.
std::optional<ProxyEntry> parseShadowsocksR(const ProxyNode& node);
std::optional<ProxyEntry> parseTUIC(const ProxyNode& node);
std::optional<ProxyEntry> parseSnell(const ProxyNode& node);
std::optional<ProxyEntry> parseAnyTLS(const ProxyNode& node);
std::optional<ProxyEntry> parseMieru(const ProxyNode& node);
std::optional<ProxyEntry> parseSudoku(const ProxyNode& node);
std::optional<ProxyEntry> parseMASQUE(const ProxyNode& node);
std::optional<ProxyEntry> parseTrustTunnel(const ProxyNode& node);
std::optional<ProxyEntry> parseSSH(const ProxyNode& node);
std::optional<ProxyEntry> parseWireGuard(const ProxyNode& node);

}  // namespace korb::mihomo
