// The eleven protocols an account on a self-hosted server can speak, with the
// transports each one listens on. Every port check, configuration builder and
// share-link writer of self-hosted servers takes its protocol facts from here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

struct SelfHostedProtocol {
  std::string_view id;
  std::string_view label;
  bool tls = false;  // the inbound uses the server's TLS certificate
  bool udp = false;  // the inbound listens on UDP only
};

// The fixed table, in the order the page lists it.
std::span<const SelfHostedProtocol> selfHostedProtocols();

// Trimmed and lower-cased; empty means "vless".
std::string normalizeSelfHostedProtocol(std::string_view protocol);

// The row whose id equals the argument byte for byte (normalise first), or
// "不支持的自建协议: %s".
Result<SelfHostedProtocol> findSelfHostedProtocol(std::string_view id);

// The row of a stored protocol (normalised here); a protocol the table does
// not know counts as a TCP-only one with an empty id.
SelfHostedProtocol selfHostedProtocolOrTCP(std::string_view protocol);

// Shadowsocks and SOCKS5 carry UDP on the port of their TCP listener.
inline bool selfHostedUsesTCP(const SelfHostedProtocol& p) { return !p.udp; }
inline bool selfHostedUsesUDP(const SelfHostedProtocol& p) { return p.udp || p.id == "ss" || p.id == "socks5"; }

// The protocol of the proxy node made from an account: the TLS variants are
// the same protocol to a client ("vless-tls" is "vless", "vmess-tls" is
// "vmess", "https" is "http").
std::string selfHostedNodeProtocol(std::string_view linkProtocol);

}  // namespace korb
