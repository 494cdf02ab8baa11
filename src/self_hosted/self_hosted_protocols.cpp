/*
 * Answers protocol questions from one constant table. Stored or typed names go through
 * normalizeSelfHostedProtocol before the exact search in findSelfHostedProtocol, and
 * selfHostedProtocolOrTCP joins the two steps and replaces a failure with a default row.
 */
#include "self_hosted/self_hosted_protocols.h"

#include <array>

#include "base/strings.h"

namespace korb {

namespace {

// The flags are tls, then udp. The array size must match the rows: a missing row would leave an
// entry with an empty id, which a search for an empty id would then find.
constexpr std::array<SelfHostedProtocol, 11> kProtocols = {{
    {"vless", "VLESS Vision + Reality", false, false},
    {"vless-tls", "VLESS + TLS", true, false},
    {"vmess", "VMess (TCP)", false, false},
    {"vmess-tls", "VMess + TLS", true, false},
    {"trojan", "Trojan + TLS", true, false},
    {"ss", "Shadowsocks (aes-128-gcm)", false, false},
    {"socks5", "SOCKS5", false, false},
    {"http", "HTTP", false, false},
    {"https", "HTTPS", true, false},
    {"hysteria2", "Hysteria2", true, true},
    {"wireguard", "WireGuard", false, true},
}};

}  // namespace

std::span<const SelfHostedProtocol> selfHostedProtocols() { return kProtocols; }

std::string normalizeSelfHostedProtocol(std::string_view protocol) {
  std::string p = lowerForMatch(trimSpace(protocol));
  return p.empty() ? "vless" : p;
}

Result<SelfHostedProtocol> findSelfHostedProtocol(std::string_view id) {
  for (const auto& p : kProtocols) {
    if (p.id == id) return p;
  }
  return fail(strf("不支持的自建协议: %s", id));
}

SelfHostedProtocol selfHostedProtocolOrTCP(std::string_view protocol) {
  auto row = findSelfHostedProtocol(normalizeSelfHostedProtocol(protocol));
  return row ? *row : SelfHostedProtocol{};
}

// Compares the text as it stands, so "VLESS-TLS" would come back unchanged; pass a normalised
// name.
std::string selfHostedNodeProtocol(std::string_view linkProtocol) {
  if (linkProtocol == "vless-tls") return "vless";
  if (linkProtocol == "vmess-tls") return "vmess";
  if (linkProtocol == "https") return "http";
  return std::string(linkProtocol);
}

}  // namespace korb
