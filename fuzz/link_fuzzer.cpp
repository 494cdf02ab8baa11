// libFuzzer target for everything that reads a share link: the readers, the
// inspection helpers, country inference, the Xray outbound builder, the
// mihomo proxy-entry builder and the YAML writer it feeds. The first input
// byte picks a scheme prefix so every reader is reached quickly; the rest is
// the link body. Any crash, hang, leak or sanitizer report is a finding, and
// so is YAML text that breaks the writer's promises (raw control bytes,
// invalid UTF-8, a plain scalar holding a YAML indicator).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/net_addr.h"
#include "core/links/address.h"
#include "core/links/country.h"
#include "core/links/http_link.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/links/link_url.h"
#include "core/links/share_links.h"
#include "core/links/tls_link.h"
#include "core/system/logger.h"
#include "mihomo/proxy_links.h"
#include "mihomo/yaml_writer.h"
#include "xray/xray_outbounds.h"

namespace {

constexpr std::string_view kPrefixes[] = {
    "",          "vless://",  "vmess://",       "ss://",  "trojan://", "hysteria2://", "hy2://",   "socks://",
    "socks5://", "http://",   "https://",       "ssr://", "tuic://",   "wg://",        "snell://", "anytls://",
    "mieru://",  "sudoku://", "trusttunnel://", "ssh://", "masque://", "wireguard://",
};

korb::Logger* quietLogger() {
  // The readers log notices; keep them off the terminal and out of the way.
  static korb::Logger* logger = [] {
    char dir[] = "/tmp/link-fuzzer-XXXXXX";
    const char* made = mkdtemp(dir);
    auto* l = new korb::Logger(std::string(made ? made : "/tmp") + "/fuzz.log", 16);
    l->setEcho(nullptr);
    korb::setProcessLogger(l);
    return l;
  }();
  return logger;
}

// What every YAML text the writer gives must satisfy, whatever went in.
void checkYAML(const std::string& text) {
  if (korb::toValidUTF8(text) != text) abort();
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\n') abort();
    if (c == 0x7f) abort();
  }
}

void checkScalar(const std::string& scalar) {
  checkYAML(scalar);
  if (scalar.find('\n') != std::string::npos) abort();
  if (scalar.empty()) abort();
  if (scalar.front() == '"') {
    if (scalar.size() < 2 || scalar.back() != '"') abort();
    return;
  }
  // A plain scalar holds nothing YAML would read as structure.
  if (scalar.find_first_of(":#{}[]|>&*!%@'\",\\` ") != std::string::npos) abort();
}

size_t touch(const nlohmann::json& j) {
  // Serialise the way the configuration writer does, so invalid UTF-8 or an
  // odd value cannot make it throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogger();
  if (size == 0) return 0;
  const std::string_view prefix = kPrefixes[data[0] % std::size(kPrefixes)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string link = std::string(prefix) + body;

  korb::ProxyNode node;
  node.outboundTag = "proxy-1";
  node.link = link;
  node.protocol = korb::detectProtocolFromLink(link);
  if (auto o = korb::parseLinkToOutbound(node)) touch(*o);
  node.protocol = body.substr(0, 12);
  if (auto o = korb::parseLinkToOutboundUnpinned(node)) touch(*o);

  if (auto entry = korb::mihomo::parseLinkToProxy(node)) {
    if (!entry->is_object() || !entry->contains("name") || !entry->contains("type") || !entry->contains("server")) {
      abort();
    }
    const nlohmann::json doc = {{"proxies", nlohmann::json::array({*entry})}};
    checkYAML(korb::mihomo::renderYAML(doc));
  }
  (void)korb::mihomo::parseLinkToProxyUnpinned(node);
  checkScalar(korb::mihomo::yamlString(body));
  checkScalar(korb::mihomo::yamlKey(body));
  checkYAML(korb::mihomo::renderYAML(nlohmann::json{{body, {body, {{"k", body}}, nlohmann::json::array({1, 2})}}}));

  (void)korb::certificatePinFromLink(link);
  (void)korb::parseHTTPProxyURL(link);
  if (auto u = korb::parseURL(link)) {
    (void)u->hostname();
    (void)u->port();
    korb::QueryValues q(u->rawQuery);
    (void)q.get("sni");
  }
  (void)korb::base64Decode(body);
  (void)korb::jsonNumber(body);
  (void)korb::isIPOrCIDR(body);
  (void)korb::splitAddressPort(body, "443");

  (void)korb::isMihomoOnlyProtocolName(body);
  (void)korb::extractServerDomain(link);
  (void)korb::extractVMessName(link);
  (void)korb::extractSSRServer(link);
  (void)korb::extractServerAddr(node);
  (void)korb::hostFromAddrPort(body);

  (void)korb::normalizeCountryCode(body);
  korb::refreshNodeCountry(node);
  node.countryOverride = body;
  korb::refreshNodeCountry(node);
  return 0;
}
