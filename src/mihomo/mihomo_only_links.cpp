// Schemes only mihomo reads, first part: ssr, tuic, snell, anytls, mieru
// and sudoku.
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/share_links.h"
#include "mihomo/link_params.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

// A query component decoded ("+" is a blank), or the text as it stands when
// an escape is malformed.
std::string queryDecodedOrAsIs(std::string_view text) {
  // Unlike decodeURIComponent, this turns "+" into a blank, so the two are not interchangeable for
  // credentials.
  auto decoded = queryUnescape(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

// SERVER:PORT:PROTOCOL:METHOD:OBFS:BASE64-PASSWORD[/?PARAMS], base64 as a whole.
std::optional<ProxyEntry> parseShadowsocksRDecoded(const ProxyNode& node, std::string_view decoded) {
  // The parameters are cut off first, so that a ":" inside them cannot add fields. Without "/?"
  // the position is npos and the head is the whole text.
  const size_t params = decoded.find("/?");
  std::string_view head = decoded.substr(0, params);
  std::vector<std::string_view> fields;
  // Splits at every ":" and keeps empty fields, so positions stay fixed:
  // "h:443:origin:m:plain:cGFzcw" gives six fields, the host at 0 and the encoded password at 5.
  while (true) {
    const size_t colon = head.find(':');
    fields.push_back(head.substr(0, colon));
    if (colon == std::string_view::npos) break;
    head.remove_prefix(colon + 1);
  }
  // Fields after the sixth are ignored; fewer than six means the text is not in this form.
  if (fields.size() < 6) return std::nullopt;
  auto password = base64Decode(fields[5]);
  if (!password) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "ssr", HostPort{std::string(fields[0]), std::string(fields[1])});
  if (!entry) return std::nullopt;
  const QueryValues q(params == std::string_view::npos ? std::string_view() : decoded.substr(params + 2));
  json& e = *entry;
  e["protocol"] = std::string(fields[2]);
  e["cipher"] = std::string(fields[3]);
  e["obfs"] = std::string(fields[4]);
  e["password"] = std::move(*password);
  e["udp"] = true;
  // In this form the two parameters are base64 inside the already decoded text; a value that does
  // not decode is taken as it stands.
  if (std::string v = decodeBase64Param(q, "obfsparam"); !v.empty()) e["obfs-param"] = v;
  if (std::string v = decodeBase64Param(q, "protoparam"); !v.empty()) e["protocol-param"] = v;
  return entry;
}

// A port as mieru's range reads it: plain digits without a leading zero.
std::optional<int64_t> rangePort(std::string_view p) {
  // Turns away "0443" and "+443" by their first character; proxyPort then applies the range of 1
  // to 65535.
  if (p.empty() || p[0] < '1' || p[0] > '9') return std::nullopt;
  return proxyPort(p);
}

// FIRST-LAST of two usable ports, the only form of "port-range" mieru
// takes (adapter/outbound/mieru.go reads it with "%d-%d").
bool isPortRange(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto first = rangePort(text.substr(0, dash));
  auto last = rangePort(text.substr(dash + 1));
  // Equal ends are allowed: "2000-2000" passes, "2010-2000" does not. In "1-2-3" the second part
  // is "2-3", which is no port.
  return first && last && *first <= *last;
}

}  // namespace

// Reads two forms: the base64 one first, then a plain PASSWORD@HOST:PORT with the rest in the
// query. The name after "#" is cut off beforehand, since it is not part of the base64 text.
std::optional<ProxyEntry> parseShadowsocksR(const ProxyNode& node) {
  const std::string_view rest = cutBefore(linkAfterScheme(node.link, "ssr://"), "#");
  if (auto decoded = base64Decode(rest)) {
    // Text may decode by chance without holding the six fields, so a failure here falls through to
    // the plain form instead of ending the link.
    if (auto entry = parseShadowsocksRDecoded(node, *decoded)) return entry;
  }
  auto [body, q] = splitLinkQuery(rest);
  const size_t at = body.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string password = decodeURIComponent(body.substr(0, at));
  if (password.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "ssr", splitAddressPort(body.substr(at + 1), "443"));
  if (!entry) return std::nullopt;
  json& e = *entry;
  // The plain form may leave out protocol, cipher and obfs, which then take these defaults; the
  // base64 form has to carry them as fields.
  e["protocol"] = paramOr(q, "protocol", "origin");
  e["cipher"] = paramOr(q, "cipher", "chacha20-ietf");
  e["obfs"] = paramOr(q, "obfs", "plain");
  e["password"] = password;
  e["udp"] = true;
  // Taken without base64 decoding here, unlike in the base64 form.
  if (std::string v = firstSet(q, {"obfs-param", "obfsparam"}); !v.empty()) e["obfs-param"] = v;
  if (std::string v = firstSet(q, {"protocol-param", "protoparam"}); !v.empty()) e["protocol-param"] = v;
  return entry;
}

std::optional<ProxyEntry> parseTUIC(const ProxyNode& node) {
  auto [body, q] = splitLinkQuery(linkAfterScheme(node.link, "tuic://"));
  const size_t at = body.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = body.substr(0, at);
  // Found in the raw userinfo, before decoding, so an escaped colon does not split it. Without a
  // ":" the whole userinfo is the uuid and the password is written empty; only an empty uuid
  // refuses the link.
  const size_t colon = userinfo.find(':');
  const std::string uuid = queryDecodedOrAsIs(userinfo.substr(0, colon));
  const std::string password =
      colon == std::string_view::npos ? std::string() : queryDecodedOrAsIs(userinfo.substr(colon + 1));
  if (uuid.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "tuic", splitAddressPort(body.substr(at + 1), "443"));
  if (!entry) return std::nullopt;
  json& e = *entry;
  e["uuid"] = uuid;
  e["password"] = password;
  e["udp"] = true;
  if (q.present("sni")) e["sni"] = q.get("sni");
  addListParam(e, "alpn", q.get("alpn"));
  if (q.present("congestion_control")) e["congestion-controller"] = q.get("congestion_control");
  if (q.present("udp_relay_mode")) e["udp-relay-mode"] = q.get("udp_relay_mode");
  if (firstSetIsTrue(q, {"allow_insecure", "insecure"})) e["skip-cert-verify"] = true;
  return entry;
}

std::optional<ProxyEntry> parseSnell(const ProxyNode& node) {
  auto [body, q] = splitLinkQuery(linkAfterScheme(node.link, "snell://"));
  const size_t at = body.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // The whole userinfo is the key, colons included.
  const std::string psk = queryDecodedOrAsIs(body.substr(0, at));
  if (psk.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "snell", splitAddressPort(body.substr(at + 1), "8000"));
  if (!entry) return std::nullopt;
  // A missing, unreadable, zero or negative version ends up as 4; other numbers pass unchanged,
  // with no upper limit.
  int64_t version = parseDecimalInt64(paramOr(q, "version", "4")).value_or(4);
  if (version <= 0) version = 4;
  json& e = *entry;
  e["psk"] = psk;
  e["version"] = version;
  // Follows from the version settled above: 2 gives false, 3 and the default 4 give true.
  e["udp"] = version >= 3;
  if (q.present("obfs")) {
    json obfs = {{"mode", q.get("obfs")}};
    // The host has a place only inside "obfs-opts", so an "obfs-host" without "obfs" is dropped.
    if (q.present("obfs-host")) obfs["host"] = q.get("obfs-host");
    e["obfs-opts"] = obfs;
  }
  return entry;
}

std::optional<ProxyEntry> parseAnyTLS(const ProxyNode& node) {
  const UserinfoURL u = parseUserinfoURL(node.link, "anytls://", "443");
  const std::string password = decodeURIComponent(u.userinfo);
  // Also refuses a link without "@", for which parseUserinfoURL leaves the userinfo empty.
  if (password.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "anytls", u.address);
  if (!entry) return std::nullopt;
  json& e = *entry;
  e["password"] = password;
  e["udp"] = true;
  addTLSCommonOptions(e, u.query);
  // Query and entry use the same names here, hence the key passed twice; values that are no
  // integers are left out.
  for (const char* key : {"idle-session-check-interval", "idle-session-timeout", "min-idle-session"}) {
    addIntParam(e, u.query, key, key);
  }
  return entry;
}

std::optional<ProxyEntry> parseMieru(const ProxyNode& node) {
  const UserinfoURL u = parseUserinfoURL(node.link, "mieru://", "2999");
  auto [user, password] = splitCredential(u.userinfo);
  if (user.empty() || password.empty()) return std::nullopt;
  const QueryValues& q = u.query;
  std::optional<json> entry;
  // A non-empty range takes precedence over the port of the address, which is then not even
  // checked. These entries are built by hand because newEntry demands a port and would write it
  // beside the range.
  if (const std::string range = q.get("port-range"); !range.empty()) {
    // Repeats the host check that newEntry makes in the other branch.
    if (u.address.host.empty()) return std::nullopt;
    if (isPortRange(range)) {
      // The range stays text, "2000-2010", while a single port is written as a number.
      entry = json{{"name", node.outboundTag}, {"type", "mieru"}, {"server", u.address.host}, {"port-range", range}};
    } else if (auto port = rangePort(range)) {
      // A range of one port is that port.
      entry = json{{"name", node.outboundTag}, {"type", "mieru"}, {"server", u.address.host}, {"port", *port}};
    } else {
      return std::nullopt;
    }
  } else {
    entry = newEntry(node.outboundTag, "mieru", u.address);
    if (!entry) return std::nullopt;
  }
  std::string transport = paramOr(q, "transport", "TCP");
  // Upper-cases ASCII letters only, so "udp" is written as "UDP". The value itself is not checked
  // against a list.
  for (char& c : transport) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  json& e = *entry;
  e["transport"] = transport;
  e["username"] = user;
  e["password"] = password;
  // Written even when the link is silent, as false, whereas the other readers here turn UDP on
  // themselves or leave the key out.
  e["udp"] = boolParam(q, "udp", false);
  if (q.present("multiplexing")) e["multiplexing"] = q.get("multiplexing");
  if (q.present("traffic-pattern")) e["traffic-pattern"] = q.get("traffic-pattern");
  return entry;
}

std::optional<ProxyEntry> parseSudoku(const ProxyNode& node) {
  const UserinfoURL u = parseUserinfoURL(node.link, "sudoku://", "443");
  const std::string key = decodeURIComponent(u.userinfo);
  // An empty key covers a link without "@" as well.
  if (key.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "sudoku", u.address);
  if (!entry) return std::nullopt;
  const QueryValues& q = u.query;
  json& e = *entry;
  e["key"] = key;
  e["aead-method"] = paramOr(q, "aead-method", "chacha20-poly1305");
  addIntParam(e, q, "padding-min", "padding-min");
  addIntParam(e, q, "padding-max", "padding-max");
  for (const char* k : {"table-type", "custom-table"}) {
    if (q.present(k)) e[k] = q.get(k);
  }
  addListParam(e, "custom-tables", q.get("custom-tables"));
  // Collected in an object of its own, because the "httpmask." parameters become nested keys
  // without that prefix: "httpmask.tls=1" ends as "tls" true under "httpmask".
  json mask = json::object();
  addBoolParam(mask, q, "disable", "httpmask.disable");
  if (q.present("httpmask.mode")) mask["mode"] = q.get("httpmask.mode");
  addBoolParam(mask, q, "tls", "httpmask.tls");
  // Either spelling is accepted, and the first non-empty one wins.
  if (std::string host = firstSet(q, {"httpmask.host", "httpmask.mask-host"}); !host.empty()) mask["mask-host"] = host;
  if (q.present("httpmask.path-root")) mask["path-root"] = q.get("httpmask.path-root");
  if (q.present("httpmask.multiplex")) mask["multiplex"] = q.get("httpmask.multiplex");
  // Without any mask parameter the key is left out, so no empty object is written.
  if (!mask.empty()) e["httpmask"] = mask;
  addBoolParam(e, q, "enable-pure-downlink", "enable-pure-downlink");
  return entry;
}

}  // namespace korb::mihomo
