// HOST:PORT texts as share links write them after the "@".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net_addr.h"

namespace korb {

// Splits a HOSTPORT text: trimmed, cut at the first "#", "?" and "/"; a
// bracketed IPv6 host loses its brackets; an unbracketed text with two or
// more ":" is an IPv6 address without a port. The port is `defaultPort`
// where the text gives none; an empty port after ":" stays empty. Never
// fails: a text it cannot read gives an empty host.
HostPort splitAddressPort(std::string_view text, std::string_view defaultPort);

// The plainer split most link forms use: at the last ":", nothing else read,
// so an IPv6 host keeps its brackets. Nothing when the text has no ":".
std::optional<HostPort> splitAtLastColon(std::string_view text);

// A port text that names the ports a hysteria2 client hops between:
// "20000-50000" or "443,20000-50000", each item a port or a range of ports
// of 1–65535 written in plain digits, the first not above the last, at most
// 28 items (mihomo's utils.NewUnsignedRanges, which reads its "ports"
// option). A single port is not such a text.
struct PortHops {
  int64_t first = 0;  // the first port named
  std::string text;   // the items joined by ","
};
std::optional<PortHops> readPortHops(std::string_view text);

}  // namespace korb
