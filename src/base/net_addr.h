// Network address texts: IP literals, address ranges and host:port pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korb {

// An IPv4 address in dotted-decimal form (four parts of 0 to 255 without
// leading zeros, nothing around them) as a number in host byte order. With
// allowMapped, an IPv4-mapped IPv6 text ("::ffff:192.168.1.2") gives its IPv4
// address too, as a dual-stack socket shows an IPv4 peer.
std::optional<uint32_t> parseIPv4(std::string_view text, bool allowMapped = false);
std::string ipv4Text(uint32_t ip);

// IPv4 in dotted-decimal form (no leading zeros) or IPv6 in its textual
// forms, without a zone.
bool isIPv4Address(std::string_view text);
bool isIPv6Address(std::string_view text);
bool isIPAddress(std::string_view text);

// Whether the trimmed value is an IP address or an address with a prefix
// length within its width ("10.0.0.0/8", "fd00::/8"), written in decimal
// without leading zeros.
bool isIPOrCIDR(std::string_view value);

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// HOST:PORT or [HOST]:PORT in the strict form sockets take: HOST holds no ":"
// unless bracketed, no part holds a stray bracket, PORT may be any other text
// (even empty). Nothing when the text is not such a pair.
std::optional<HostPort> splitHostPort(std::string_view text);
// The reverse: a host holding ":" gets brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace korb
