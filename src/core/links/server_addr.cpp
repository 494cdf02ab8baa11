/*
 * Finds host and port in a share link by cutting text, without validating either part. A known
 * scheme is dropped first, then the protocol picks the route: vmess is read from its JSON, ssr
 * from its decoded body, and ss is reduced to its server text. That text, like the links of other
 * protocols, then goes through the common cuts at "@", "?" and "/" and the split at the last
 * colon.
 */
#include "core/links/server_addr.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/links/link_helpers.h"

namespace korb {

namespace {

// Each entry ends in "://", so none is the beginning of another and the order does not affect
// which one matches.
constexpr std::array<std::string_view, 21> kSchemes = {
    "http://",  "https://",  "vless://",     "vmess://",       "trojan://", "socks://",     "socks5://",
    "ss://",    "ssr://",    "hysteria2://", "hy2://",         "tuic://",   "snell://",     "anytls://",
    "mieru://", "sudoku://", "masque://",    "trusttunnel://", "ssh://",    "wireguard://", "wg://"};

std::string_view cutAt(std::string_view s, std::string_view sep) {
  auto pos = s.find(sep);
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

std::string_view afterFirst(std::string_view s, char c) {
  auto pos = s.find(c);
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}

// A JSON value as %v prints it: texts bare, whole numbers without a fraction.
std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A port given as 443.0 becomes "443". The finite test comes first because infinity equals its
    // own floor.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "";
}

ServerAddr fromVmess(std::string_view rest) {
  auto decoded = base64Decode(rest);
  if (!decoded) return {};
  // With exceptions turned off, broken JSON gives a discarded value, which the object test below
  // turns into an empty result.
  nlohmann::json doc = nlohmann::json::parse(*decoded, nullptr, false);
  if (!doc.is_object()) return {};
  auto add = doc.find("add");
  if (add == doc.end() || !add->is_string() || add->get_ref<const std::string&>().empty()) return {};
  auto port = doc.find("port");
  // A port may be a JSON text or a number, and both give the same string. Without one the host is
  // still returned, with an empty port.
  return {add->get<std::string>(), port == doc.end() ? std::string() : valueText(*port)};
}

}  // namespace

ServerAddr extractServerAddr(const ProxyNode& node) { return extractServerAddr(node.protocol, node.link); }

ServerAddr extractServerAddr(std::string_view protocol, std::string_view link) {
  std::string_view rest = link;
  for (std::string_view scheme : kSchemes) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  if (protocol == "vmess") return fromVmess(rest);

  rest = cutAt(rest, "#");
  std::string decoded;  // owns the text that `rest` may point into below
  if (protocol == "ss") {
    if (rest.find('@') == std::string_view::npos) {
      if (auto d = base64Decode(rest)) {
        decoded = std::move(*d);
        auto at = decoded.rfind('@');
        rest = at == std::string::npos ? std::string_view(decoded) : std::string_view(decoded).substr(at + 1);
      }
    } else {
      rest = afterFirst(rest, '@');
    }
  } else if (protocol == "ssr") {
    if (auto d = base64Decode(rest)) {
      // The parameters go first so that a colon in them is not taken for the one after the host.
      // Host and port are the first two colon-separated fields, copied out because the views end
      // with `d`. A body that does not decode or has no colon falls through to the common cuts.
      std::string_view body = cutAt(*d, "/?");
      auto colon = body.find(':');
      if (colon != std::string_view::npos) {
        std::string_view host = body.substr(0, colon);
        std::string_view port = cutAt(body.substr(colon + 1), ":");
        return {std::string(host), std::string(port)};
      }
    }
  }

  if (rest.find('@') != std::string_view::npos) rest = afterFirst(rest, '@');
  rest = cutAt(rest, "?");
  rest = cutAt(rest, "/");
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // Searching from the end passes over the colons of an IPv6 address: "[2001:db8::1]:443" gives
  // "[2001:db8::1]" and "443". A host without any colon gives an empty result, not a host alone.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

}  // namespace korb
