#include "core/links/link_inspect.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/link_url.h"
#include "core/links/share_links.h"

namespace korb {

namespace {

// A string field of a vmess payload, trimmed; "" when the payload cannot be
// read or the field is not a string.
std::string vmessStringField(std::string_view link, const char* field) {
  link = trimSpace(link);
  auto doc = readVMessPayload(link);
  if (!doc) return "";
  auto it = doc->find(field);
  if (it == doc->end() || !it->is_string()) return "";
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

std::string detectProtocolFromLink(std::string_view link) {
  static const std::array<std::pair<std::string_view, std::string_view>, 21> kPrefixes = {{
      {"http://", "http"},     {"https://", "http"},
      {"vless://", "vless"},   {"vmess://", "vmess"},
      {"socks://", "socks5"},  {"socks5://", "socks5"},
      {"ss://", "ss"},         {"ssr://", "ssr"},
      {"trojan://", "trojan"}, {"hysteria2://", "hysteria2"},
      {"hy2://", "hysteria2"}, {"tuic://", "tuic"},
      {"snell://", "snell"},   {"anytls://", "anytls"},
      {"mieru://", "mieru"},   {"sudoku://", "sudoku"},
      {"masque://", "masque"}, {"trusttunnel://", "trusttunnel"},
      {"ssh://", "ssh"},       {"wireguard://", "wireguard"},
      {"wg://", "wireguard"},
  }};
  const std::string lowered = lowerForMatch(trimSpace(link));
  for (const auto& [prefix, name] : kPrefixes) {
    if (startsWith(lowered, prefix)) return std::string(name);
  }
  return "";
}

bool isMihomoOnlyProtocolName(std::string_view name) {
  static const std::array<std::string_view, 11> kNames = {
      "ssh", "ssr", "tuic", "mieru", "snell", "anytls", "masque", "sudoku", "wireguard", "trusttunnel", "wg"};
  const std::string lowered = lowerForMatch(trimSpace(name));
  for (auto n : kNames) {
    if (lowered == n) return true;
  }
  return false;
}

std::string extractServerAddrFromLink(std::string_view link) {
  link = trimSpace(link);
  if (startsWith(link, "vmess://")) return extractVMessServer(link);
  if (startsWith(link, "ss://")) return extractSSServer(link);
  if (startsWith(link, "ssr://")) return extractSSRServer(link);
  return extractUserinfoServer(link);
}

std::string extractVMessServer(std::string_view link) { return vmessStringField(link, "add"); }
std::string extractVMessName(std::string_view link) { return vmessStringField(link, "ps"); }

std::string extractSSServer(std::string_view link) {
  link = trimSpace(link);
  if (startsWith(link, "ss://")) link.remove_prefix(5);
  std::string body(cutBefore(cutBefore(link, "#"), "?"));
  if (auto decoded = base64Decode(body); decoded && decoded->find('@') != std::string::npos) body = *decoded;
  if (const size_t at = body.rfind('@'); at != std::string::npos) body.erase(0, at + 1);
  return hostFromAddrPort(body);
}

std::string extractSSRServer(std::string_view link) {
  link = trimSpace(link);
  if (startsWith(link, "ssr://")) link.remove_prefix(6);
  const std::string_view body = cutBefore(link, "#");
  if (auto decoded = base64Decode(body)) {
    const std::string_view head = cutBefore(*decoded, "/?");
    if (const size_t colon = head.find(':'); colon != std::string_view::npos) {
      return std::string(trimSpace(head.substr(0, colon)));
    }
  }
  return extractUserinfoServer("ssr://" + std::string(body));
}

std::string extractUserinfoServer(std::string_view link) {
  if (const size_t sep = link.find("://"); sep != std::string_view::npos) {
    std::string_view rest = cutBefore(cutBefore(link.substr(sep + 3), "#"), "?");
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return hostFromAddrPort(rest);
  }
  auto u = parseURL(trimSpace(link));
  if (!u || u->host.empty()) return "";
  return u->hostname();
}

std::string hostFromAddrPort(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return "";
  if (auto hp = splitHostPort(text)) return std::move(hp->host);
  if (text.front() == '[') {
    const size_t close = text.find(']', 1);
    if (close != std::string_view::npos) return std::string(text.substr(1, close - 1));
  }
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos && colon > 0) {
    return std::string(text.substr(0, colon));
  }
  return std::string(text);
}

std::string extractServerDomain(std::string_view link) {
  const std::string addr = extractServerAddrFromLink(link);
  const std::string_view host = trimSpace(trimChars(addr, "[]"));
  if (host.empty() || isIPAddress(host)) return "";
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return lowerForMatch(host);
  }
  return "";
}

}  // namespace korb
