// libFuzzer target for everything that reads a share link: the readers, the
// inspection helpers, country inference and the Xray outbound builder. The
// first input byte picks a scheme prefix so every reader is reached quickly;
// the rest is the link body. Any crash, hang, leak or sanitizer report is a
// finding.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/links/address.h"
#include "core/links/country.h"
#include "core/links/http_link.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/links/link_url.h"
#include "core/links/share_links.h"
#include "core/links/tls_link.h"
#include "core/system/logger.h"
#include "xray/xray_outbounds.h"

namespace {

constexpr std::string_view kPrefixes[] = {
    "",         "vless://",  "vmess://", "ss://",    "trojan://", "hysteria2://", "hy2://",
    "socks://", "socks5://", "http://",  "https://", "ssr://",    "tuic://",      "wg://",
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
  (void)korb::hostFromAddrPort(body);

  (void)korb::normalizeCountryCode(body);
  korb::refreshNodeCountry(node);
  node.countryOverride = body;
  korb::refreshNodeCountry(node);
  return 0;
}
