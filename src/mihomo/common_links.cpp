// The schemes both engines read, as mihomo proxies: vless, vmess, socks,
// ss, trojan and hysteria2. The link forms are read by the shared readers
// of core/links; what mihomo makes of the parts is decided here.
#include "base/strings.h"
#include "core/links/address.h"
#include "core/links/link_helpers.h"
#include "core/links/share_links.h"
#include "core/links/tls_link.h"
#include "mihomo/link_params.h"
#include "mihomo/proxy_check.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

// A vmess payload member as text: strings as they are, numbers as Go prints
// them (443, 1e+06), booleans as words, absent or null as "". Lists and
// maps do not occur in payloads; they read as "".
std::string memberText(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return "";
  switch (it->type()) {
    case json::value_t::string:
      return it->get<std::string>();
    case json::value_t::boolean:
      return it->get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return strf("%v", it->get<double>());
    default:
      return "";
  }
}

// The transports mihomo knows for a proxy type. A link naming another one
// (a capitalised "WS", "kcp") gives no entry: mihomo cannot carry it as the
// server expects.
bool knownNetwork(std::string_view type, std::string_view network) { return knownProxyValue(type, "network", network); }

void addVLESSTransport(json& entry, const std::string& network, const QueryValues& q) {
  if (network == "ws") {
    json ws = {{"path", paramOr(q, "path", "/")}};
    if (q.present("host")) ws["headers"] = json{{"Host", q.get("host")}};
    entry["ws-opts"] = std::move(ws);
  } else if (network == "grpc") {
    if (q.present("serviceName")) entry["grpc-opts"] = json{{"grpc-service-name", q.get("serviceName")}};
  } else if (network == "http") {
    json h = {{"path", json::array({paramOr(q, "path", "/")})}};
    if (q.present("host")) h["host"] = json::array({q.get("host")});
    entry["http-opts"] = std::move(h);
  } else if (network == "xhttp") {
    json x = {{"path", paramOr(q, "path", "/")}};
    if (std::string host = firstSet(q, {"host", "sni"}); !host.empty()) x["host"] = host;
    if (q.present("mode")) x["mode"] = q.get("mode");
    entry["xhttp-opts"] = std::move(x);
  }
}

}  // namespace

std::optional<ProxyEntry> parseVLESS(const ProxyNode& node) {
  auto [body, q] = splitLinkQuery(linkAfterScheme(node.link, "vless://"));
  const size_t at = body.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "vless", splitAddressPort(body.substr(at + 1), "443"));
  if (!entry) return std::nullopt;

  std::string network = paramOr(q, "type", "tcp");
  if (network == "splithttp") network = "xhttp";
  if (network == "h2") network = "http";
  if (!knownNetwork("vless", network)) return std::nullopt;
  const std::string security = q.get("security");

  json& e = *entry;
  e["uuid"] = decodeUserinfo(body.substr(0, at));
  e["udp"] = true;
  e["tls"] = security == "tls" || security == "reality";
  e["network"] = network;
  if (q.present("flow")) e["flow"] = q.get("flow");
  if (q.present("sni")) e["servername"] = q.get("sni");
  if (q.present("fp")) e["client-fingerprint"] = q.get("fp");
  addListParam(e, "alpn", q.get("alpn"));
  if (firstSetIsTrue(q, {"allowInsecure", "allow_insecure", "insecure"})) e["skip-cert-verify"] = true;
  if (security == "reality") {
    // Without a public key mihomo would speak plain TLS to a REALITY
    // server: the empty key is written so that the check refuses the node.
    json reality = {{"public-key", q.get("pbk")}};
    if (q.present("sid")) reality["short-id"] = q.get("sid");
    e["reality-opts"] = std::move(reality);
  }
  addVLESSTransport(e, network, q);
  return entry;
}

std::optional<ProxyEntry> parseVMess(const ProxyNode& node) {
  auto payload = readVMessPayload(trimSpace(node.link));
  if (!payload) return std::nullopt;
  return parseVMessPayload(node, *payload);
}

std::optional<ProxyEntry> parseVMessPayload(const ProxyNode& node, const nlohmann::json& p) {
  std::string port = memberText(p, "port");
  auto entry = newEntry(node.outboundTag, "vmess", HostPort{memberText(p, "add"), port.empty() ? "443" : port});
  if (!entry) return std::nullopt;
  // A missing alter ID is the usual 0; one that is not a number cannot be
  // sent, and mihomo would refuse the whole file over it.
  const std::string aid = memberText(p, "aid");
  auto alterId = aid.empty() ? std::optional<int64_t>(0) : parseDecimalInt64(aid);
  if (!alterId) return std::nullopt;

  // mihomo's default transport is tcp; an empty name is not one it takes.
  std::string network = memberText(p, "net");
  if (network.empty()) network = "tcp";
  if (network == "h2") network = "http";
  if (!knownNetwork("vmess", network)) return std::nullopt;
  const std::string path = memberText(p, "path");
  const std::string host = memberText(p, "host");

  json& e = *entry;
  e["uuid"] = memberText(p, "id");
  e["alterId"] = *alterId;
  e["cipher"] = "auto";
  e["udp"] = true;
  e["tls"] = memberText(p, "tls") == "tls";
  e["network"] = network;
  if (std::string sni = memberText(p, "sni"); !sni.empty()) e["servername"] = sni;
  if (network == "ws") {
    e["ws-opts"] = json{{"path", path}, {"headers", json{{"Host", host}}}};
  } else if (network == "grpc") {
    e["grpc-opts"] = json{{"grpc-service-name", path}};
  } else if (network == "http") {
    json h = {{"path", json::array({path})}};
    if (!host.empty()) h["host"] = json::array({host});
    e["http-opts"] = std::move(h);
  }
  return entry;
}

std::optional<ProxyEntry> parseSOCKS(const ProxyNode& node) {
  SOCKSParts parts = readSOCKSParts(trimSpace(node.link));
  auto entry = newEntry(node.outboundTag, "socks5", splitAddressPort(parts.server, "1080"));
  if (!entry) return std::nullopt;
  (*entry)["udp"] = true;
  if (!parts.user.empty()) {
    (*entry)["username"] = parts.user;
    (*entry)["password"] = parts.pass;
  }
  return entry;
}

std::optional<ProxyEntry> parseShadowsocks(const ProxyNode& node) {
  auto parts = readShadowsocksParts(trimSpace(node.link));
  if (!parts) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "ss", splitAddressPort(parts->server, "443"));
  if (!entry) return std::nullopt;
  (*entry)["cipher"] = parts->method;
  (*entry)["password"] = parts->password;
  (*entry)["udp"] = true;
  return entry;
}

std::optional<ProxyEntry> parseTrojan(const ProxyNode& node) {
  auto parts = readTrojanLink(trimSpace(node.link));
  if (!parts) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "trojan", HostPort{parts->host, parts->port});
  if (!entry) return std::nullopt;
  const QueryValues& q = parts->query;

  std::string network = normalizeTrojanTransport(paramOr(q, "type", "tcp"));
  if (network == "h2" || network == "xhttp" || network == "splithttp") network = "http";
  if (!knownNetwork("trojan", network)) return std::nullopt;

  json& e = *entry;
  e["password"] = parts->password;
  e["udp"] = true;
  e["network"] = network;
  e["sni"] = paramOr(q, "sni", parts->host);
  if (paramOr(q, "security", "tls") == "reality") {
    e["reality-opts"] = json{{"public-key", q.get("pbk")}, {"short-id", q.get("sid")}};
  }
  if (q.present("fp")) e["client-fingerprint"] = q.get("fp");
  if (firstSetIsTrue(q, {"allowinsecure", "allowInsecure", "allow_insecure", "insecure"})) {
    e["skip-cert-verify"] = true;
  }
  if (auto alpn = normalizedALPNList(q); !alpn.empty()) e["alpn"] = std::move(alpn);
  if (network == "ws") {
    e["ws-opts"] = json{{"path", paramOr(q, "path", "/")}};
  } else if (network == "grpc") {
    e["grpc-opts"] = json{{"grpc-service-name", q.get("serviceName")}};
  } else if (network == "http") {
    e["http-opts"] = json{{"path", json::array({paramOr(q, "path", "/")})}};
  }
  return entry;
}

std::optional<ProxyEntry> parseHysteria2(const ProxyNode& node) {
  auto parts = readHysteria2Link(trimSpace(node.link));
  if (!parts) return std::nullopt;
  // Ports to hop between go to "ports" (adapter/outbound/hysteria2.go
  // dials them in turn); "port" holds the first.
  const auto hops = readPortHops(parts->portText);
  auto entry = newEntry(node.outboundTag, "hysteria2",
                        HostPort{parts->host, hops ? std::to_string(hops->first) : parts->portText});
  if (!entry) return std::nullopt;
  const QueryValues& q = parts->query;

  json& e = *entry;
  if (hops) e["ports"] = hops->text;
  e["password"] = parts->auth;
  e["udp"] = true;
  e["sni"] = paramOr(q, "sni", parts->host);
  if (const std::string insecure = q.get("insecure"); insecure == "1" || insecure == "true") {
    e["skip-cert-verify"] = true;
  }
  if (q.present("fp")) e["client-fingerprint"] = q.get("fp");
  addListParam(e, "alpn", q.get("alpn"));
  for (const char* key : {"up", "down", "obfs", "obfs-password"}) {
    if (q.present(key)) e[key] = q.get(key);
  }
  return entry;
}

}  // namespace korb::mihomo
