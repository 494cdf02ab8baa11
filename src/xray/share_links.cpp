/*
 * Takes share links apart into credentials, host, port and query. The VLESS, Trojan, Hysteria2,
 * Shadowsocks and SOCKS readers strip a scheme, cut the name after "#", then split at "@" and ":";
 * a separator they cannot do without ends in a refusal whose kind tells the caller why. VMess
 * links are decoded to a JSON object and HTTP proxy links go through the URL parser. Parsing works
 * on views into the link or a decoded buffer, so credentials are copied into strings before
 * returning. The certificate pin is read separately, from the VMess payload or the URL query.
 */
#include "xray/share_links.h"

#include <algorithm>

#include "mihomo/address.h"
#include "xray/link_helpers.h"

namespace korb {

namespace {

std::unexpected<LinkRefusal> refuse(LinkRefusal::Kind kind = LinkRefusal::Kind::Malformed, Error cause = {}) {
  return std::unexpected<LinkRefusal>(LinkRefusal{kind, std::move(cause)});
}

// A text without the prefix comes back unchanged, so the readers also accept a link whose scheme
// was already removed and do not themselves insist on one.
std::string_view dropPrefix(std::string_view s, std::string_view prefix) {
  if (startsWith(s, prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Cuts the name off and separates the query: `body` is the text before the
// first "?", the query the text after it.
struct BodyAndQuery {
  std::string_view body;
  QueryValues query;
};

BodyAndQuery splitQuery(std::string_view rest) {
  // The name goes first, so that a "?" inside it cannot be taken for the start of the query.
  rest = cutBefore(rest, "#");
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return {rest, QueryValues()};
  return {rest.substr(0, q), QueryValues(rest.substr(q + 1))};
}

// Lower case only: normalizePin lowers the text before asking.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts a SHA-256 fingerprint with or without colons and in either case. 32 bytes make 64 hex
// digits, so "AB:CD:..." with its 31 colons is 95 characters on entry and 64 on return.
Result<std::string> normalizePin(std::string_view raw) {
  std::string pin;
  pin.reserve(raw.size());
  for (char c : raw) {
    if (c != ':') pin += c;
  }
  pin = asciiLower(pin);
  if (pin.size() != 64) return fail(Error("invalid certificate SHA-256 fingerprint"));
  for (char c : pin) {
    if (!isHexDigit(c)) return fail(Error("invalid certificate SHA-256 fingerprint"));
  }
  return pin;
}

// Deepest nesting of arrays and objects in a JSON text, strings skipped.
size_t jsonNestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and expose brackets
        // inside it to the count.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The incremented depth is what counts: {"a":[1]} gives 2. An unmatched closing bracket is
      // ignored below, as the unsigned depth would otherwise wrap around.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// A real payload is one flat object. Deeper values are copied and written
// recursively later, so a hostile link could exhaust a small thread stack.
constexpr size_t kMaxVMessDepth = 32;

}  // namespace

LinkRead<VLESSLink> readVLESSLink(std::string_view link) {
  auto [body, query] = splitQuery(dropPrefix(link, "vless://"));
  const size_t at = body.find('@');
  if (at == std::string_view::npos) return refuse();
  const std::string_view server = body.substr(at + 1);
  // The last colon is the port's, because an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]", brackets kept, and "443".
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  return VLESSLink{std::string(body.substr(0, at)), std::string(server.substr(0, colon)),
                   std::string(server.substr(colon + 1)), std::move(query)};
}

LinkRead<TrojanLink> readTrojanLink(std::string_view link) {
  auto [body, query] = splitQuery(dropPrefix(link, "trojan://"));
  const size_t at = body.find('@');
  if (at == std::string_view::npos) return refuse();
  HostPort hp = splitAddressPort(body.substr(at + 1), "443");
  if (hp.host.empty()) return refuse();
  return TrojanLink{std::string(body.substr(0, at)), std::move(hp.host), std::move(hp.port), std::move(query)};
}

LinkRead<Hysteria2Link> readHysteria2Link(std::string_view link) {
  auto [body, query] = splitQuery(dropPrefix(dropPrefix(link, "hysteria2://"), "hy2://"));
  // The last "@" splits here, unlike in the VLESS and Trojan readers, so the password may contain
  // one: "a@b@host:8443" gives "a@b" and "host:8443".
  const size_t at = body.rfind('@');
  if (at == std::string_view::npos) return refuse(LinkRefusal::Kind::Hysteria2NoAt);
  HostPort hp = splitAddressPort(body.substr(at + 1), "443");
  if (hp.host.empty()) return refuse();
  int64_t port = 443;
  // Port text that is not a number, and the number 0, both leave 443 standing.
  if (auto n = parseDecimalInt64(hp.port); n && *n != 0) port = *n;
  return Hysteria2Link{std::string(body.substr(0, at)), std::move(hp.host), port, std::move(query)};
}

LinkRead<ShadowsocksLink> readShadowsocksLink(std::string_view link) {
  const std::string_view body = cutBefore(dropPrefix(link, "ss://"), "#");
  ShadowsocksLink out;
  std::string server;
  // Two forms exist: without an "@" the whole body is base64, with one only the credentials before
  // it are. The server is an owned string because in the first form it is cut from a buffer that
  // dies with the branch.
  if (const size_t at = body.find('@'); at == std::string_view::npos) {
    auto decoded = base64Decode(body);
    if (!decoded) return refuse(LinkRefusal::Kind::Base64, decoded.error());
    const std::string_view text = *decoded;
    // The password may hold "@" and ":", the method neither, hence the last "@" but the first
    // colon: "aes-256-gcm:p:w@h:8388" gives the password "p:w" and the server "h:8388".
    const size_t last = text.rfind('@');
    if (last == std::string_view::npos) return refuse();
    const std::string_view cred = text.substr(0, last);
    const size_t colon = cred.find(':');
    if (colon == std::string_view::npos) return refuse();
    out.method = std::string(cred.substr(0, colon));
    out.password = std::string(cred.substr(colon + 1));
    server = std::string(text.substr(last + 1));
  } else {
    auto decoded = base64Decode(body.substr(0, at));
    if (!decoded) return refuse(LinkRefusal::Kind::Base64, decoded.error());
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return refuse(LinkRefusal::Kind::SSCredentials);
    out.method = decoded->substr(0, colon);
    out.password = decoded->substr(colon + 1);
    server = std::string(body.substr(at + 1));
  }
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos) return refuse();
  out.host = server.substr(0, colon);
  out.port = server.substr(colon + 1);
  return out;
}

LinkRead<SOCKSLink> readSOCKSLink(std::string_view link) {
  const std::string_view body = cutBefore(dropPrefix(dropPrefix(link, "socks5://"), "socks://"), "#");
  SOCKSLink out;
  std::string_view server = body;
  if (const size_t at = body.find('@'); at != std::string_view::npos) {
    const std::string_view raw = body.substr(0, at);
    std::string cred(raw);
    // Credentials may be plain or base64. Plain text can happen to decode as well, so the decoded
    // form is taken only when it contains the colon that parts user from password.
    if (auto decoded = base64Decode(raw); decoded && decoded->find(':') != std::string::npos) cred = *decoded;
    const size_t colon = cred.find(':');
    // Without a colon the position is npos, which makes the whole text the user and leaves the
    // password empty.
    out.user = cred.substr(0, colon);
    if (colon != std::string::npos) out.pass = cred.substr(colon + 1);
    server = body.substr(at + 1);
  }
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  out.host = std::string(server.substr(0, colon));
  out.port = std::string(server.substr(colon + 1));
  return out;
}

Result<nlohmann::json> readVMessPayload(std::string_view link) {
  auto decoded = base64Decode(cutBefore(dropPrefix(link, "vmess://"), "#"));
  if (!decoded) return fail(decoded.error());
  // The depth has to be measured on the raw text, before any JSON value is built from it.
  if (jsonNestingDepth(*decoded) > kMaxVMessDepth) return fail(Error("vmess payload nested too deeply"));
  // Parsing with exceptions off marks bad input as discarded instead of throwing, which the next
  // check turns into an error.
  nlohmann::json doc = nlohmann::json::parse(toValidUTF8(*decoded), nullptr, false);
  if (doc.is_discarded()) return fail(Error("invalid character in vmess payload"));
  // A payload of "null" counts as an object without fields, so callers can look up keys in
  // whatever they get.
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return fail(Error("json: cannot unmarshal vmess payload into an object"));
  return doc;
}

std::optional<HTTPProxyLink> parseHTTPProxyURL(std::string_view link) {
  auto u = parseURL(link);
  if (!u) return std::nullopt;
  if (u->hostname().empty()) return std::nullopt;
  if (u->scheme != "http" && u->scheme != "https") return std::nullopt;
  // The scheme's default port holds only when the URL names none; a named port outside 1 to 65535
  // refuses the link.
  int port = u->scheme == "https" ? 443 : 80;
  if (const std::string p = u->port(); !p.empty()) {
    auto n = parseDecimalInt64(p);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    port = static_cast<int>(*n);
  }
  return HTTPProxyLink{std::move(*u), port};
}

// An empty string means the link carries no pin, which is not an error; a pin that is present but
// malformed is one. In both branches "pinSHA256" wins over "pcs", which is read only when the
// first is missing or empty.
Result<std::string> certificatePinFromLink(std::string_view link) {
  std::string raw;
  if (startsWith(link, "vmess://")) {
    auto payload = readVMessPayload(link);
    if (!payload) return fail(payload.error());
    for (const char* key : {"pinSHA256", "pcs"}) {
      auto it = payload->find(key);
      if (it != payload->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        raw = it->get<std::string>();
        break;
      }
    }
  } else {
    auto u = parseURL(link);
    if (!u) return fail(u.error());
    const QueryValues q(u->rawQuery);
    raw = q.get("pinSHA256");
    if (raw.empty()) raw = q.get("pcs");
  }
  if (raw.empty()) return std::string();
  return normalizePin(raw);
}

}  // namespace korb
