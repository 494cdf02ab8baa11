// The entry point from a node to its proxy entry: the scheme dispatch and
// the certificate pin, which mihomo takes as "fingerprint" on any scheme.
#include <array>
#include <utility>

#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/tls_link.h"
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
  return parseLinkToProxyUnpinned(node, readLinkForm(trimSpace(node.link)));
}

std::optional<ProxyEntry> parseLinkToProxyUnpinned(const ProxyNode& node, const LinkForm& form) {
  const std::string_view link = form.link;
  if (form.vmess) {
    if (!*form.vmess) return std::nullopt;
    return parseVMessPayload(node, **form.vmess);
  }
  for (const auto& [prefix, parser] : kSchemes) {
    if (link.starts_with(prefix)) return parser(node);
  }
  KLOG("[Mihomo] 不支持的链接协议: %s", schemeForLog(link));
  return std::nullopt;
}

std::optional<ProxyEntry> parseLinkToProxy(const ProxyNode& node) {
  return parseLinkToProxy(node, readLinkForm(trimSpace(node.link)));
}

std::optional<ProxyEntry> parseLinkToProxy(const ProxyNode& node, const LinkForm& form) {
  auto pin = certificatePinOf(form);
  if (!pin) return std::nullopt;
  auto entry = parseLinkToProxyUnpinned(node, form);
  if (!entry || pin->empty()) return entry;
  (*entry)["fingerprint"] = colonPairs(*pin);
  entry->erase("skip-cert-verify");
  return entry;
}

}  // namespace korb::mihomo
