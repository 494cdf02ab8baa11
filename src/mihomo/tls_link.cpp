// The entry point from a node to its proxy entry: the scheme dispatch and
// the certificate pin, which mihomo takes as "fingerprint" on any scheme.
#include "core/links/tls_link.h"

#include <array>
#include <utility>

#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/system/logger.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

namespace {

using Parser = std::optional<ProxyEntry> (*)(const ProxyNode&);

constexpr std::array<std::pair<std::string_view, Parser>, 21> kSchemes = {{
    {"http://", parseHTTP},      {"https://", parseHTTP},
    {"vless://", parseVLESS},    {"vmess://", parseVMess},
    {"socks://", parseSOCKS},    {"socks5://", parseSOCKS},
    {"ss://", parseShadowsocks}, {"ssr://", parseShadowsocksR},
    {"trojan://", parseTrojan},  {"hysteria2://", parseHysteria2},
    {"hy2://", parseHysteria2},  {"tuic://", parseTUIC},
    {"snell://", parseSnell},    {"anytls://", parseAnyTLS},
    {"mieru://", parseMieru},    {"sudoku://", parseSudoku},
    {"masque://", parseMASQUE},  {"trusttunnel://", parseTrustTunnel},
    {"ssh://", parseSSH},        {"wireguard://", parseWireGuard},
    {"wg://", parseWireGuard},
}};

// What the log may say about a link nobody reads: its scheme, at most 20
// bytes of it, never a byte of what follows "://" (credentials live there).
std::string schemeForLog(std::string_view link) {
  const size_t sep = link.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : link.substr(0, sep);
  if (scheme.size() > 20) {
    size_t cut = 20;
    // Back up to the first byte of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(scheme[cut]) & 0xC0) == 0x80) --cut;
    scheme = scheme.substr(0, cut);
  }
  return std::string(scheme);
}

// The pin as colon-separated byte pairs: mihomo reads it with or without
// the colons, and the published configuration schema accepts only this form.
std::string colonPairs(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() * 3 / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out.append(hex.substr(i, 2));
  }
  return out;
}

}  // namespace

std::optional<ProxyEntry> parseLinkToProxyUnpinned(const ProxyNode& node) {
  const std::string_view link = trimSpace(node.link);
  for (const auto& [prefix, parser] : kSchemes) {
    if (link.starts_with(prefix)) return parser(node);
  }
  KLOG("[Mihomo] 不支持的链接协议: %s", schemeForLog(link));
  return std::nullopt;
}

std::optional<ProxyEntry> parseLinkToProxy(const ProxyNode& node) {
  auto pin = certificatePinFromLink(trimSpace(node.link));
  if (!pin) return std::nullopt;
  auto entry = parseLinkToProxyUnpinned(node);
  if (!entry || pin->empty()) return entry;
  (*entry)["fingerprint"] = colonPairs(*pin);
  entry->erase("skip-cert-verify");
  return entry;
}

}  // namespace korb::mihomo
