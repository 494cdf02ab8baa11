/*
 * Finds the protocol, server host and port of a share link by cutting its text, without checking
 * the rest of it. Two separate paths exist. The host-only readers go through serverAddrParts,
 * which picks a reader by the link's own prefix and remembers whether the host stood in brackets;
 * serverHostOf and serverDomainOf build on that. extractServerAddr instead follows the protocol
 * label it is given and returns the port too. Failures come back as empty values, so callers
 * cannot tell a broken link from one without a host.
 */
#include "core/links/link_inspect.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/address.h"
#include "core/links/link_helpers.h"
#include "core/links/link_url.h"
#include "core/links/share_links.h"

namespace korb {

namespace {

// A string field of a vmess payload, trimmed; "" when the payload cannot be
// read or the field is not a string.
std::string payloadStringField(const Result<nlohmann::json>& doc, const char* field) {
  if (!doc) return "";
  auto it = doc->find(field);
  if (it == doc->end() || !it->is_string()) return "";
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

std::string vmessStringField(std::string_view link, const char* field) {
  return payloadStringField(readVMessPayload(trimSpace(link)), field);
}

// A JSON value as %v prints it: texts bare, whole numbers without a fraction.
std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "";
}

ServerAddr fromVmess(std::string_view rest) {
  auto doc = decodeVMessPayload(rest);
  if (!doc) return {};
  auto add = doc->find("add");
  // Without a usable host the port is dropped as well, so a result never holds a port alone.
  if (add == doc->end() || !add->is_string() || add->get_ref<const std::string&>().empty()) return {};
  auto port = doc->find("port");
  return {add->get<std::string>(), port == doc->end() ? std::string() : valueText(*port)};
}

}  // namespace

std::span<const LinkScheme> linkSchemes() {
  static constexpr LinkScheme kSchemes[] = {
      {"http://", "http", false},     {"https://", "http", false},
      {"vless://", "vless", false},   {"vmess://", "vmess", false},
      {"socks://", "socks5", false},  {"socks5://", "socks5", false},
      {"ss://", "ss", false},         {"ssr://", "ssr", true},
      {"trojan://", "trojan", false}, {"hysteria2://", "hysteria2", false},
      {"hy2://", "hysteria2", false}, {"tuic://", "tuic", true},
      {"snell://", "snell", true},    {"anytls://", "anytls", true},
      {"mieru://", "mieru", true},    {"sudoku://", "sudoku", true},
      {"masque://", "masque", true},  {"trusttunnel://", "trusttunnel", true},
      {"ssh://", "ssh", true},        {"wireguard://", "wireguard", true},
      {"wg://", "wireguard", true},
  };
  return kSchemes;
}

const LinkScheme* findLinkScheme(std::string_view text) {
  for (const LinkScheme& s : linkSchemes()) {
    if (text.starts_with(s.prefix)) return &s;
  }
  return nullptr;
}

std::string detectProtocolFromLink(std::string_view link) {
  const LinkScheme* scheme = findLinkScheme(lowerForMatch(trimSpace(link)));
  return scheme ? std::string(scheme->protocol) : std::string();
}

// A mihomo-only protocol label, or the name of a mihomo-only scheme (so "wg"
// counts as well as "wireguard").
bool isMihomoOnlyProtocolName(std::string_view name) {
  const std::string lowered = lowerForMatch(trimSpace(name));
  if (lowered.empty()) return false;
  for (const LinkScheme& s : linkSchemes()) {
    if (!s.mihomoOnly) continue;
    if (lowered == s.protocol) return true;
    if (s.prefix.size() == lowered.size() + 3 && s.prefix.starts_with(lowered) && s.prefix.ends_with("://")) {
      return true;
    }
  }
  return false;
}

namespace {

// A host as a link wrote it: whether it stood in brackets counts, since
// brackets may only hold an IPv6 address.
struct AddrHost {
  std::string host;
  bool bracketed = false;
  std::string written() const { return bracketed ? "[" + host + "]" : host; }
};

// Tries the strict host and port split first and loosens from there. "[::1]:443" and "[::1]" both
// give "::1" marked as bracketed, and a plain host without a port comes back whole.
AddrHost addrHost(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {};
  if (auto hp = splitHostPort(text)) return {std::move(hp->host), text.front() == '['};
  if (text.front() == '[') {
    const size_t close = text.find(']', 1);
    if (close != std::string_view::npos) return {std::string(text.substr(1, close - 1)), true};
  }
  // Reached by text the strict split refuses; whatever follows the last colon is taken as the port
  // and dropped.
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos && colon > 0) {
    return {std::string(text.substr(0, colon))};
  }
  return {std::string(text)};
}

AddrHost ssServer(std::string_view link) {
  link = trimSpace(link);
  if (link.starts_with("ss://")) link.remove_prefix(5);
  std::string body(cutBefore(cutBefore(link, "#"), "?"));
  // The whole body may be base64 or only its user part. The decoded text replaces the body only if
  // it holds "@", since plain text can also happen to decode. The cut at the last "@" then works
  // for both forms and allows "@" inside a password.
  if (auto decoded = base64Decode(body); decoded && decoded->find('@') != std::string::npos) body = *decoded;
  if (const size_t at = body.rfind('@'); at != std::string::npos) body.erase(0, at + 1);
  return addrHost(body);
}

AddrHost userinfoServer(std::string_view link) {
  if (const size_t sep = link.find("://"); sep != std::string_view::npos) {
    std::string_view rest = cutBefore(cutBefore(link.substr(sep + 3), "#"), "?");
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return addrHost(rest);
  }
  // Text without "://" has no authority to cut out by hand, so the URL parser decides; a link it
  // refuses gives no host.
  auto u = parseURL(trimSpace(link));
  if (!u || u->host.empty()) return {};
  return {u->hostname(), u->host.front() == '['};
}

AddrHost ssrServer(std::string_view link) {
  link = trimSpace(link);
  if (link.starts_with("ssr://")) link.remove_prefix(6);
  const std::string_view body = cutBefore(link, "#");
  if (auto decoded = base64Decode(body)) {
    // The decoded text is a colon-separated list with the host first, followed by optional
    // parameters after "/?". For "h.example:8388:origin" the host is "h.example".
    const std::string_view head = cutBefore(*decoded, "/?");
    if (const size_t colon = head.find(':'); colon != std::string_view::npos) {
      return {std::string(trimSpace(head.substr(0, colon)))};
    }
  }
  // A body that is not base64, or decodes to text without a colon, is read as a plain link; the
  // prefix is put back because that reader looks for "://".
  return userinfoServer("ssr://" + std::string(body));
}

AddrHost serverAddrParts(const LinkForm& form) {
  const std::string_view link = trimSpace(form.link);
  // The payload counts as read here only when it was read from the trimmed
  // text.
  if (form.vmess && link.size() == form.link.size()) return {payloadStringField(*form.vmess, "add")};
  if (link.starts_with("vmess://")) return {extractVMessServer(link)};
  if (link.starts_with("ss://")) return ssServer(link);
  if (link.starts_with("ssr://")) return ssrServer(link);
  return userinfoServer(link);
}

}  // namespace

std::string serverAddrOf(const LinkForm& form) { return serverAddrParts(form).host; }

// Trimming before the form is built keeps both lengths equal in serverAddrParts, so a vmess
// payload is decoded once and not a second time.
std::string extractServerAddrFromLink(std::string_view link) { return serverAddrOf(readLinkForm(trimSpace(link))); }

std::string extractVMessServer(std::string_view link) { return vmessStringField(link, "add"); }
std::string extractVMessName(std::string_view link) { return vmessStringField(link, "ps"); }

std::string extractSSServer(std::string_view link) { return ssServer(link).host; }
std::string extractSSRServer(std::string_view link) { return ssrServer(link).host; }
std::string extractUserinfoServer(std::string_view link) { return userinfoServer(link).host; }
std::string hostFromAddrPort(std::string_view text) { return addrHost(text).host; }

// Brackets are put back so that readServerHost can tell a bracketed host from a bare one.
std::optional<ServerHost> serverHostOf(const LinkForm& form) { return readServerHost(serverAddrParts(form).written()); }

std::string extractServerDomain(std::string_view link) { return serverDomainOf(readLinkForm(trimSpace(link))); }

std::string serverDomainOf(const LinkForm& form) {
  auto host = serverHostOf(form);
  return host && !host->ip ? std::move(host->text) : std::string();
}

ServerAddr extractServerAddr(const ProxyNode& node) { return extractServerAddr(node.protocol, node.link); }

ServerAddr extractServerAddr(std::string_view protocol, std::string_view link) {
  std::string_view rest = link;
  // The prefix is removed only to reach the body; the branches below go by the protocol argument.
  // The text is neither trimmed nor lowered here, so a prefix with blanks before it or in upper
  // case stays in place.
  if (const LinkScheme* scheme = findLinkScheme(rest)) rest.remove_prefix(scheme->prefix.size());
  // This comes before the "#" cut, so the vmess decoder gets everything after the prefix.
  if (protocol == "vmess") return fromVmess(rest);

  rest = cutBefore(rest, "#");
  std::string decoded;  // owns the text that `rest` may point into below
  if (protocol == "ss") {
    // Without "@" the user part and address must be encoded together, so the body is decoded and
    // the text after its last "@" kept. If decoding fails, the plain text goes on to the steps
    // below.
    if (rest.find('@') == std::string_view::npos) {
      if (auto d = base64Decode(rest)) {
        decoded = std::move(*d);
        auto at = decoded.rfind('@');
        rest = at == std::string::npos ? std::string_view(decoded) : std::string_view(decoded).substr(at + 1);
      }
    } else {
      rest = rest.substr(rest.find('@') + 1);
    }
  } else if (protocol == "ssr") {
    if (auto d = base64Decode(rest)) {
      std::string_view body = cutBefore(*d, "/?");
      auto colon = body.find(':');
      if (colon != std::string_view::npos) {
        std::string_view host = body.substr(0, colon);
        // The port is the second field: "h.example:8388:origin" gives "h.example" and "8388". A
        // body that does not decode, or has no colon, falls through to the plain reading below.
        std::string_view port = cutBefore(body.substr(colon + 1), ":");
        return {std::string(host), std::string(port)};
      }
    }
  }

  if (rest.find('@') != std::string_view::npos) rest = rest.substr(rest.find('@') + 1);
  // Query and path must go before the split, because a colon in either would otherwise be taken
  // for the one before the port: "h.example:443/a:b" has to end as "h.example:443".
  rest = cutBefore(rest, "?");
  rest = cutBefore(rest, "/");
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto hp = splitAtLastColon(rest);
  if (!hp) return {};
  return {std::move(hp->host), std::move(hp->port)};
}

}  // namespace korb
