/*
 * Turns one share link into the JSON object of an Xray outbound. The dispatcher picks a reader by
 * the link's scheme, a core/links function splits the link, and the reader lays the pieces out
 * under the engine's keys. The certificate pin comes last, written into the finished tlsSettings.
 * Values pass through largely unjudged, so an outbound built here can still be refused by the
 * checks in xray_outbound_check.h. The functions share no state, and an empty optional means the
 * link gives no outbound.
 */
#include "xray/xray_outbounds.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/strings.h"
#include "core/links/address.h"
#include "core/links/http_link.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/links/share_links.h"
#include "core/links/tls_link.h"
#include "core/system/logger.h"

namespace korb {

namespace {

using nlohmann::json;

json newOutbound(const std::string& tag, const char* protocol) {
  json o = json::object();
  o["tag"] = tag;
  o["protocol"] = protocol;
  return o;
}

// A vmess "port" or "aid": numbers lose their fraction, decimal strings become
// integers, everything else stays as it is.
json vmessInteger(const json* v) {
  // A missing member becomes JSON null, so the key is still written and the later checks see that
  // it has no number.
  if (!v) return nullptr;
  if (v->is_number_integer()) {
    // is_number_integer is true for unsigned values too, so one above INT64_MAX is caught before
    // the cast: 9223372036854775808 gives INT64_MIN, which no port range admits.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MIN;
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // Truncation goes toward zero: 443.9 gives 443. The range test is a negation so that a NaN,
    // which fails both comparisons, is turned away as well.
    const double d = std::trunc(v->get<double>());
    // Out of range the value is meaningless as a port anyway; keep it defined.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    // "443" becomes the number 443. A text that is no decimal integer falls through and is
    // returned unchanged.
    if (auto n = parseDecimalInt64(v->get_ref<const std::string&>())) return *n;
  }
  return *v;
}

// The pointer leads into obj and holds only while obj lives unchanged. A member that is present
// but null gives a pointer to a null value, not nullptr.
const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

json fieldOrNull(const json& obj, const char* key) {
  const json* v = field(obj, key);
  return v ? *v : json(nullptr);
}

// An empty value counts as absent: "type=" gives the fallback just as a link without "type" does.
std::string paramOr(const QueryValues& q, std::string_view key, std::string_view fallback) {
  std::string v = q.get(key);
  return v.empty() ? std::string(fallback) : v;
}

// Shared by VLESS and trojan. All four keys are written whatever the link holds, and only the
// fingerprint has a fallback; an empty public key is left for fitXrayOutbound to refuse.
json realitySettings(const QueryValues& q) {
  return json{{"serverName", q.get("sni")},
              {"fingerprint", paramOr(q, "fp", "chrome")},
              {"publicKey", q.get("pbk")},
              {"shortId", q.get("sid")}};
}

// Feeds linkAsksToSkipCertificateCheck alone; parseTrojan writes nothing from it.
bool trojanInsecure(const QueryValues& q) {
  return firstSetIsTrue(q, {"allowinsecure", "allowInsecure", "allow_insecure", "insecure"});
}

// The comparison is exact, so "True" or "yes" does not count as asking.
bool hysteria2Insecure(const QueryValues& q) {
  const std::string insecure = q.get("insecure");
  return insecure == "1" || insecure == "true";
}

// gRPC's first name; the engine reads it as gRPC only once it is written so
// (xray_outbound_check.cpp), and the service name goes with it either way.
bool grpcTransport(std::string_view network) { return network == "grpc" || network == "gun"; }

}  // namespace

// Lists and maps recurse: [1,"a",null] gives "[1 a <nil>]". vmessOutbound relies on this to get a
// transport name from a "net" that is not a string.
std::string jsonPlainText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return v.dump();
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // Go writes whole numbers below 1e21 out in full; past int64's range
      // a cast would be undefined, so the digits come from the double.
      if (std::trunc(d) == d && std::fabs(d) < 1e21) {
        // Below 1e21 there are at most 21 digits, so with a minus sign and the terminator 23 bytes
        // are needed and the buffer suffices.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", d);
        return buf;
      }
      return v.dump();
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + jsonPlainText(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann's default object keeps its keys sorted, so the text does not depend on the order
      // in the input: {"b":1,"a":2} gives "map[a:2 b:1]".
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + jsonPlainText(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::optional<Outbound> parseVLESS(std::string_view link, const std::string& tag) {
  auto parts = readVLESSLink(link);
  if (!parts) return std::nullopt;
  const QueryValues& q = parts->query;

  std::string flow = q.get("flow");
  // The engine's plain vision flow refuses UDP to port 443, which QUIC uses; the "-udp443" form
  // lets it through. Other flows, an empty one included, are kept as they are.
  if (flow == "xtls-rprx-vision") flow = "xtls-rprx-vision-udp443";
  json user = {{"id", parts->id}, {"encryption", "none"}, {"flow", flow}};
  json server = {
      {"address", parts->host}, {"port", jsonNumber(parts->port)}, {"users", json::array({std::move(user)})}};

  // This name selects the settings block below. A name without a branch is still written as
  // "network", with no block of its own, and checkXrayOutbound decides whether the engine knows
  // it.
  const std::string network = paramOr(q, "type", "tcp");
  json stream = {{"network", network}};
  // With a value other than "tls" or "reality", or none, no security key is written. Trojan
  // differs: there a missing value means TLS.
  const std::string security = q.get("security");
  if (security == "tls") {
    json tls = json::object();
    // No fallback is written here, whereas trojan and hysteria2 put the server's host in place of
    // a missing name.
    if (q.present("sni")) tls["serverName"] = q.get("sni");
    if (q.present("fp")) tls["fingerprint"] = q.get("fp");
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    stream["security"] = "reality";
    stream["realitySettings"] = realitySettings(q);
  }
  if (network == "ws") {
    json ws = {{"path", paramOr(q, "path", "/")}};
    if (q.present("host")) ws["headers"] = json{{"Host", q.get("host")}};
    stream["wsSettings"] = std::move(ws);
  } else if (grpcTransport(network)) {
    stream["grpcSettings"] = json{{"serviceName", q.get("serviceName")}};
  } else if (network == "xhttp" || network == "splithttp") {
    json x = {{"path", paramOr(q, "path", "/")}, {"mode", paramOr(q, "mode", "auto")}};
    if (q.present("host")) x["host"] = q.get("host");
    stream["xhttpSettings"] = std::move(x);
  } else if (network == "h2" || network == "http") {
    json h = {{"path", paramOr(q, "path", "/")}};
    // The HTTP transport takes a list of hosts, so the link's single value is wrapped; xhttp above
    // takes a plain string.
    if (q.present("host")) h["host"] = json::array({q.get("host")});
    stream["httpSettings"] = std::move(h);
  }

  json o = newOutbound(tag, "vless");
  o["settings"] = json{{"vnext", json::array({std::move(server)})}};
  o["streamSettings"] = std::move(stream);
  return o;
}

namespace {

// Takes the decoded payload, so parseVMess and the dispatcher, which already holds one in its
// LinkForm, share the same layout. Missing members are written as null and left to the later
// checks.
std::optional<Outbound> vmessOutbound(const json& p, const std::string& tag) {
  json user = {{"id", fieldOrNull(p, "id")}, {"alterId", vmessInteger(field(p, "aid"))}, {"security", "auto"}};
  json server = {{"address", fieldOrNull(p, "add")},
                 {"port", vmessInteger(field(p, "port"))},
                 {"users", json::array({std::move(user)})}};

  const json* net = field(p, "net");
  // Only a missing or null "net" means tcp. Other types are turned into text, so the comparison
  // with "ws" below works on a string.
  const std::string network = (!net || net->is_null()) ? "tcp" : jsonPlainText(*net);
  json stream = {{"network", network}};
  // The type is tested before get_ref, which throws when the value is not a string.
  if (const json* tls = field(p, "tls"); tls && tls->is_string() && tls->get_ref<const std::string&>() == "tls") {
    stream["security"] = "tls";
    stream["tlsSettings"] = json{{"serverName", fieldOrNull(p, "sni")}};
  }
  if (network == "ws") {
    stream["wsSettings"] = json{{"path", fieldOrNull(p, "path")}, {"headers", json{{"Host", fieldOrNull(p, "host")}}}};
  }

  json o = newOutbound(tag, "vmess");
  o["settings"] = json{{"vnext", json::array({std::move(server)})}};
  o["streamSettings"] = std::move(stream);
  return o;
}

}  // namespace

std::optional<Outbound> parseVMess(std::string_view link, const std::string& tag) {
  auto payload = readVMessPayload(link);
  if (!payload) return std::nullopt;
  return vmessOutbound(*payload, tag);
}

std::optional<Outbound> parseShadowsocks(std::string_view link, const std::string& tag) {
  auto parts = readShadowsocksLink(link);
  if (!parts) {
    // Two kinds of refusal are logged here; for the rest the caller gets an empty result without a
    // line from this reader.
    if (parts.error().kind == LinkRefusal::Kind::Base64) KLOG("[Xray] SS base64 解码失败: %v", parts.error().cause);
    if (parts.error().kind == LinkRefusal::Kind::SSCredentials) KLOG("[Xray] SS 凭证格式错误");
    return std::nullopt;
  }
  json server = {{"address", parts->host},
                 {"port", jsonNumber(parts->port)},
                 {"method", parts->method},
                 {"password", parts->password}};
  // No streamSettings are written, so parseLinkToOutbound gives nothing if such a link comes with
  // a non-empty pin.
  json o = newOutbound(tag, "shadowsocks");
  o["settings"] = json{{"servers", json::array({std::move(server)})}};
  return o;
}

std::optional<Outbound> parseSOCKS(std::string_view link, const std::string& tag) {
  auto parts = readSOCKSLink(link);
  if (!parts) return std::nullopt;
  // The user name goes to the log, the password does not.
  KLOG("[Xray] SOCKS5 节点: %s:%s (user=%s)", parts->host, parts->port, parts->user);
  json server = {{"address", parts->host}, {"port", jsonNumber(parts->port)}};
  // The user name alone decides: when it is empty no "users" list is written, even if a password
  // was read.
  if (!parts->user.empty()) server["users"] = json::array({json{{"user", parts->user}, {"pass", parts->pass}}});
  json o = newOutbound(tag, "socks");
  o["settings"] = json{{"servers", json::array({std::move(server)})}};
  return o;
}

std::optional<Outbound> parseTrojan(std::string_view link, const std::string& tag) {
  auto parts = readTrojanLink(link);
  if (!parts) return std::nullopt;
  const QueryValues& q = parts->query;

  json server = {{"address", parts->host}, {"port", jsonNumber(parts->port)}, {"password", parts->password}};
  const std::string network = normalizeTrojanTransport(paramOr(q, "type", "tcp"));
  json stream = {{"network", network}};
  const std::string security = q.get("security");
  // Trojan normally runs over TLS, so a link that says nothing gets it. Another value, such as
  // "none", writes neither security nor its settings.
  if (security.empty() || security == "tls") {
    json tls = {{"serverName", paramOr(q, "sni", parts->host)}};
    if (q.present("fp")) tls["fingerprint"] = q.get("fp");
    if (auto alpn = normalizedALPNList(q); !alpn.empty()) tls["alpn"] = alpn;
    // The engine has no way left to skip the certificate check (it refuses
    // the whole file over "allowInsecure"): the server's certificate is
    // checked, as for a link without the setting. The file's writer names
    // such nodes (linkAsksToSkipCertificateCheck).
    stream["security"] = "tls";
    stream["tlsSettings"] = std::move(tls);
  } else if (security == "reality") {
    stream["security"] = "reality";
    stream["realitySettings"] = realitySettings(q);
  }
  if (network == "ws") {
    stream["wsSettings"] = json{{"path", paramOr(q, "path", "/")}};
  } else if (grpcTransport(network)) {
    stream["grpcSettings"] = json{{"serviceName", q.get("serviceName")}};
  }

  json o = newOutbound(tag, "trojan");
  o["settings"] = json{{"servers", json::array({std::move(server)})}};
  o["streamSettings"] = std::move(stream);
  return o;
}

std::optional<Outbound> parseHysteria2(std::string_view link, const std::string& tag) {
  auto parts = readHysteria2Link(link);
  if (!parts) {
    if (parts.error().kind == LinkRefusal::Kind::Hysteria2NoAt) KLOG("[Xray] Hysteria2 链接缺少 @");
    return std::nullopt;
  }
  // The engine dials one port; a link that hops between ports would get
  // the default one, which its server need not serve. The caller says why.
  if (readPortHops(parts->portText)) return std::nullopt;
  const QueryValues& q = parts->query;

  const std::string serverName = paramOr(q, "sni", parts->host);
  // "insecure" writes nothing, as for trojan.
  json tls = {{"serverName", serverName}};
  if (q.present("fp")) tls["fingerprint"] = q.get("fp");
  json alpn = json::array();
  // Hysteria2 runs over QUIC and presents itself as HTTP/3, hence "h3" when the link names
  // nothing. Otherwise the order is kept: "h3,h2" gives two items. The items view into raw, so
  // each is copied before raw goes out of scope.
  if (const std::string raw = q.get("alpn"); raw.empty()) {
    alpn.push_back("h3");
  } else {
    for (std::string_view item : splitOn(raw, ',')) alpn.push_back(std::string(item));
  }
  tls["alpn"] = std::move(alpn);

  // The login belongs to the transport here, not to "settings" as for trojan. Version 2 is stated
  // in both places.
  json stream = {{"network", "hysteria"},
                 {"hysteriaSettings", json{{"version", 2}, {"auth", parts->auth}}},
                 {"security", "tls"},
                 {"tlsSettings", std::move(tls)}};
  json mask = json::object();
  const std::string obfs = q.get("obfs");
  // The mask needs both the type and its password; with one missing, no "udp" entry is written.
  if (obfs == "salamander" && q.present("obfs-password")) {
    mask["udp"] = json::array({json{{"type", "salamander"}, {"settings", json{{"password", q.get("obfs-password")}}}}});
  }
  // The rates are copied as the link's text; fitXrayOutbound later rewrites them in the engine's
  // form or drops them.
  if (q.present("down") || q.present("up")) {
    json quic = json::object();
    if (q.present("down")) quic["brutalDown"] = q.get("down");
    if (q.present("up")) quic["brutalUp"] = q.get("up");
    mask["quicParams"] = std::move(quic);
  }
  if (!mask.empty()) stream["finalmask"] = std::move(mask);

  json o = newOutbound(tag, "hysteria");
  o["settings"] = json{{"version", 2}, {"address", parts->host}, {"port", parts->port}};
  o["streamSettings"] = std::move(stream);
  KLOG("[Xray] Hysteria2 节点: %s:%d (sni=%s, obfs=%s)", parts->host, parts->port, serverName, obfs);
  return o;
}

std::optional<Outbound> parseHTTP(std::string_view link, const std::string& tag) {
  auto parsed = parseHTTPProxyURL(link);
  if (!parsed) return std::nullopt;
  const ParsedURL& u = parsed->url;
  const std::string host = u.hostname();
  json server = {{"address", host}, {"port", parsed->port}};
  // hasUser decides, not the length of the name, so an empty user name is still sent, unlike for
  // SOCKS. A missing password becomes an empty one.
  if (u.hasUser) {
    server["users"] = json::array({json{{"user", u.username}, {"pass", u.password.value_or("")}}});
  }
  json o = newOutbound(tag, "http");
  o["settings"] = json{{"servers", json::array({std::move(server)})}};
  // For https the proxy itself is reached over TLS. A plain http link gets no streamSettings, so
  // it cannot carry a pin.
  if (u.scheme == "https") {
    const std::string sni = QueryValues(u.rawQuery).get("sni");
    o["streamSettings"] =
        json{{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", json{{"serverName", sni.empty() ? host : sni}}}};
  }
  return o;
}

// Trimming must come first, because the dispatcher compares prefixes from the first character on.
std::optional<Outbound> parseLinkToOutboundUnpinned(const ProxyNode& node) {
  return parseLinkToOutboundUnpinned(node, readLinkForm(trimSpace(node.link)));
}

std::optional<Outbound> parseLinkToOutboundUnpinned(const ProxyNode& node, const LinkForm& form) {
  const std::string_view link = form.link;
  const std::string& tag = node.outboundTag;
  if (link.starts_with("http://") || link.starts_with("https://")) return parseHTTP(link, tag);
  if (link.starts_with("vless://")) return parseVLESS(link, tag);
  // Two optionals are nested: the outer one says the link is treated as vmess, the inner one
  // whether its payload could be read. An unreadable payload ends here and no other reader is
  // tried.
  if (form.vmess) {
    if (!*form.vmess) return std::nullopt;
    return vmessOutbound(**form.vmess, tag);
  }
  if (link.starts_with("socks://") || link.starts_with("socks5://")) return parseSOCKS(link, tag);
  if (link.starts_with("ss://")) return parseShadowsocks(link, tag);
  if (link.starts_with("trojan://")) return parseTrojan(link, tag);
  if (link.starts_with("hysteria2://") || link.starts_with("hy2://")) return parseHysteria2(link, tag);

  // From here on only the log message is chosen; the result is nothing either way. The node's
  // stored protocol or the link's scheme is enough to name it as mihomo-only.
  const LinkScheme* scheme = findLinkScheme(link);
  if (isMihomoOnlyProtocolName(node.protocol) || (scheme && scheme->mihomoOnly)) {
    KLOG("[Xray] 不支持 %s 协议（仅 mihomo 内核支持）", node.protocol);
  } else {
    KLOG("[Xray] 不支持的链接协议: %s", schemeForLog(link));
  }
  return std::nullopt;
}

std::optional<Outbound> parseLinkToOutbound(const ProxyNode& node) {
  return parseLinkToOutbound(node, readLinkForm(trimSpace(node.link)));
}

std::optional<Outbound> parseLinkToOutbound(const ProxyNode& node, const LinkForm& form) {
  // An empty optional means the pin cannot be used and refuses the node; an empty pin means there
  // is none, and the outbound goes out unchanged.
  auto pin = certificatePinOf(form);
  if (!pin) return std::nullopt;
  auto outbound = parseLinkToOutboundUnpinned(node, form);
  if (!outbound || pin->empty()) return outbound;

  auto stream = outbound->find("streamSettings");
  if (stream == outbound->end() || !stream->is_object()) return std::nullopt;
  auto security = stream->find("security");
  // A pin that cannot be placed costs the node its outbound, so it never connects with the pin
  // silently ignored. A trojan link with "security=reality" and a pin, for example, gives nothing.
  if (security == stream->end() || !security->is_string() || security->get_ref<const std::string&>() != "tls") {
    return std::nullopt;
  }
  // The iterators point into outbound itself, so the assignment below changes the object that is
  // returned.
  auto tls = stream->find("tlsSettings");
  if (tls == stream->end() || !tls->is_object()) return std::nullopt;
  (*tls)["pinnedPeerCertSha256"] = *pin;
  return outbound;
}

// Reads the link again and leaves any outbound alone. A link that cannot be read answers false, as
// do the other schemes.
bool linkAsksToSkipCertificateCheck(const LinkForm& form) {
  const std::string_view link = form.link;
  if (link.starts_with("trojan://")) {
    auto parts = readTrojanLink(link);
    return parts && trojanInsecure(parts->query);
  }
  if (link.starts_with("hysteria2://") || link.starts_with("hy2://")) {
    auto parts = readHysteria2Link(link);
    return parts && hysteria2Insecure(parts->query);
  }
  return false;
}

}  // namespace korb
