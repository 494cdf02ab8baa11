// Share links to Xray outbound objects. Each reader gives the outbound JSON
// of one link (tag, protocol, settings and, where the scheme has one, the
// transport) or nothing when the link cannot be used; callers add socket
// options, chain settings and multiplexing themselves.
//
// Texts are taken from links as they are and may hold invalid UTF-8 (a host
// byte above 0x7f, a percent-decoded query value): write outbounds with
// nlohmann's error_handler_t::replace, as jsonf::dump does, never with the
// default handler, which throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/links/link_form.h"
#include "core/links/link_url.h"
#include "core/store/records.h"

namespace korb {

using Outbound = nlohmann::json;

// The outbound of a node's link with its certificate pin applied; nothing
// when the link, the pin or the pin's place cannot be used.
std::optional<Outbound> parseLinkToOutbound(const ProxyNode& node);
// The same from the node's link read once (trimmed).
std::optional<Outbound> parseLinkToOutbound(const ProxyNode& node, const LinkForm& form);
// The scheme dispatch without the pin.
std::optional<Outbound> parseLinkToOutboundUnpinned(const ProxyNode& node);
std::optional<Outbound> parseLinkToOutboundUnpinned(const ProxyNode& node, const LinkForm& form);

// Whether the link asks for the server's certificate to go unchecked
// (trojan's "allowInsecure" and its spellings, hysteria2's "insecure"). The
// engine no longer offers that, so the outbound checks the certificate all
// the same; this only lets the caller say so.
bool linkAsksToSkipCertificateCheck(const LinkForm& form);

// A JSON value's plain printed form, as Go prints it with %v: texts as they
// are, whole numbers without a fraction, lists as "[a b]", maps as
// "map[k:v]", null as "<nil>".
std::string jsonPlainText(const nlohmann::json& v);

std::optional<Outbound> parseVLESS(std::string_view link, const std::string& tag);
std::optional<Outbound> parseVMess(std::string_view link, const std::string& tag);
std::optional<Outbound> parseShadowsocks(std::string_view link, const std::string& tag);
std::optional<Outbound> parseTrojan(std::string_view link, const std::string& tag);
std::optional<Outbound> parseHysteria2(std::string_view link, const std::string& tag);
std::optional<Outbound> parseSOCKS(std::string_view link, const std::string& tag);
std::optional<Outbound> parseHTTP(std::string_view link, const std::string& tag);

}  // namespace korb
