#include "xray/xray_outbound_check.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/links/address.h"
#include "core/links/link_inspect.h"
#include "core/links/node_values.h"
#include "core/links/server_host.h"
#include "core/links/share_links.h"
#include "core/system/logger.h"

namespace korb {

namespace {

using nlohmann::json;

// The ciphers the engine's shadowsocks client knows; the classic names in
// any letter case, the 2022 ones exactly as written.
bool knownCipher(std::string_view method) {
  static constexpr std::array<std::string_view, 3> k2022 = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                                            "2022-blake3-chacha20-poly1305"};
  if (std::find(k2022.begin(), k2022.end(), method) != k2022.end()) return true;
  static constexpr std::array<std::string_view, 12> kClassic = {"aes-128-gcm",
                                                                "aead_aes_128_gcm",
                                                                "aes-256-gcm",
                                                                "aead_aes_256_gcm",
                                                                "chacha20-poly1305",
                                                                "aead_chacha20_poly1305",
                                                                "chacha20-ietf-poly1305",
                                                                "xchacha20-poly1305",
                                                                "aead_xchacha20_poly1305",
                                                                "xchacha20-ietf-poly1305",
                                                                "none",
                                                                "plain"};
  const std::string lower = asciiLower(method);
  return std::find(kClassic.begin(), kClassic.end(), lower) != kClassic.end();
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The one entry of a server or user list.
const json* first(const json* list) {
  if (!list || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

bool nonEmptyText(const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// A JSON value as the log shows it: texts in quotes, so "443/ws" reads as a
// text and not as a number.
std::string shown(const json* v) { return v ? jsonf::dump(*v, -1) : "空"; }

Status checkAddressPort(const json& server) {
  const json* address = member(server, "address");
  // The name also goes into the rules that send the servers direct for
  // every device: only a DNS name or an IP address may pass.
  if (!nonEmptyText(address) || !readServerHost(address->get_ref<const std::string&>())) {
    return fail(strf("服务器地址无效: %s", shown(address)));
  }
  const json* port = member(server, "port");
  if (!port || !port->is_number_integer() || port->get<int64_t>() < 1 || port->get<int64_t>() > 65535) {
    return fail(strf("端口无效: %s", shown(port)));
  }
  return {};
}

Status checkVnext(const json& settings, bool vmess) {
  const json* server = first(member(settings, "vnext"));
  if (!server) return fail("缺少服务器");
  if (auto st = checkAddressPort(*server); !st) return st;
  const json* user = first(member(*server, "users"));
  if (!user || !nonEmptyText(member(*user, "id"))) return fail("缺少用户 ID");
  if (vmess) {
    const json* aid = member(*user, "alterId");
    if (aid && !aid->is_null() &&
        (!aid->is_number_integer() || aid->get<int64_t>() < 0 || aid->get<int64_t>() > 65535)) {
      return fail(strf("alterId 无效: %s", shown(aid)));
    }
  }
  return {};
}

Status checkServers(const json& settings, const std::string& protocol) {
  const json* server = first(member(settings, "servers"));
  if (!server) return fail("缺少服务器");
  if (auto st = checkAddressPort(*server); !st) return st;
  if (protocol == "shadowsocks") {
    const json* method = member(*server, "method");
    if (!method || !method->is_string() || !knownCipher(method->get_ref<const std::string&>())) {
      return fail(strf("不支持的加密方式: %s", shown(method)));
    }
  }
  if ((protocol == "shadowsocks" || protocol == "trojan") && !nonEmptyText(member(*server, "password"))) {
    return fail("缺少密码");
  }
  return {};
}

// The transports the engine knows (infra/conf transport_internet.go,
// TransportProtocol.Build, which reads the name in any letter case).
// HTTP/2 and QUIC are gone from it, and so is gRPC's first name "gun"
// (fitXrayOutbound writes that as "grpc"): a file naming them does not load.
bool knownTransport(std::string_view network) {
  static constexpr std::array<std::string_view, 11> kKnown = {
      "tcp", "raw", "ws", "websocket", "grpc", "httpupgrade", "xhttp", "splithttp", "kcp", "mkcp", "hysteria"};
  const std::string lower = asciiLower(network);
  return std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end();
}

// infra/conf transport_internet.go StreamConfig.Build: "REALITY only
// supports RAW, XHTTP and gRPC for now." for any other transport.
bool realityTransport(std::string_view network) {
  static constexpr std::array<std::string_view, 5> kCarriers = {"tcp", "raw", "xhttp", "splithttp", "grpc"};
  const std::string lower = asciiLower(network);
  return std::find(kCarriers.begin(), kCarriers.end(), lower) != kCarriers.end();
}

bool isReality(const json& stream) {
  const json* security = member(stream, "security");
  return security && security->is_string() && asciiLower(security->get_ref<const std::string&>()) == "reality";
}

Status checkTransport(const json& outbound) {
  const json* stream = member(outbound, "streamSettings");
  const json* network = stream ? member(*stream, "network") : nullptr;
  // An empty name is the default transport (fitXrayOutbound writes it so).
  if (!network || (network->is_string() && network->get_ref<const std::string&>().empty())) return {};
  if (!network->is_string() || !knownTransport(network->get_ref<const std::string&>())) {
    return fail(strf("不支持的传输方式: %s", shown(network)));
  }
  if (isReality(*stream) && !realityTransport(network->get_ref<const std::string&>())) {
    return fail(strf("REALITY 不支持传输方式: %s", shown(network)));
  }
  return {};
}

// The fingerprints the engine imitates, by the names links use (it reads
// them in any letter case). "unsafe" turns imitation off, which REALITY
// does not allow.
bool knownFingerprint(std::string_view fp, bool reality) {
  static constexpr std::array<std::string_view, 11> kKnown = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized", "randomizednoalpn"};
  const std::string lower = asciiLower(fp);
  if (lower == "unsafe") return !reality;
  return std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end();
}

bool knownFlow(std::string_view flow) {
  return flow.empty() || flow == "xtls-rprx-vision" || flow == "xtls-rprx-vision-udp443";
}

// infra/conf transport_security.go TLSConfig.Build: "fromMitm" is a
// server's word (take the ALPN the intercepted client offered); a client
// that names it has its file refused. The engine knows it in any letter
// case (tls.IsFromMitm).
bool clientALPN(std::string_view item) { return asciiLower(item) != "frommitm"; }

bool knownXhttpMode(std::string_view mode) {
  return mode == "auto" || mode == "packet-up" || mode == "stream-up" || mode == "stream-one";
}

// A user ID as the engine turns it into a UUID: 36 characters are the
// dashed hex form, 32 the plain hex one, and any other text of 1 to 30 bytes
// is hashed into one. It refuses everything else, and with it the file.
bool xrayUserID(std::string_view id) {
  if (id.size() >= 1 && id.size() <= 30) return true;
  if (id.size() != 32 && id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = id.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash ? id[i] != '-' : !isHexDigit(id[i])) return false;
  }
  return true;
}

// What a row makes of a text value: true when the engine takes it, which
// may first write it in the engine's own form; false when it refuses it.
using ValueForm = bool (*)(json& value, const json& outbound);

template <bool (*Known)(std::string_view)>
bool textIn(json& value, const json&) {
  return Known(value.get_ref<const std::string&>());
}

bool tlsFingerprint(json& value, const json&) { return knownFingerprint(value.get_ref<const std::string&>(), false); }
bool realityFingerprint(json& value, const json&) {
  return knownFingerprint(value.get_ref<const std::string&>(), true);
}

// A link's bandwidth (digits alone are Mbps to the hysteria clients, but
// bit/s to the engine) in a form the engine reads as meant, when it is at
// least the least rate the engine takes.
bool brutalBandwidth(json& value, const json&) {
  auto bps = hysteriaBandwidthBps(value.get_ref<const std::string&>());
  if (!bps || *bps < kMinBrutalBps) return false;
  value = *bps % 1000000 == 0 ? strf("%d mbps", *bps / 1000000) : strf("%d", *bps);
  return true;
}

// Any text: the rule is the kind alone (see applyValueRules).
bool anyText(json&, const json&) { return true; }

bool shadowsocksKey(json& value, const json& outbound) {
  const json* settings = member(outbound, "settings");
  const json* server = settings ? first(member(*settings, "servers")) : nullptr;
  const json* method = server ? member(*server, "method") : nullptr;
  if (!method || !method->is_string()) return false;
  return isShadowsocksKeyFor(method->get_ref<const std::string&>(), value.get_ref<const std::string&>());
}

// Every value of a node outbound that the engine parses beyond its kind
// and number (checkXrayOutbound sees to those), with the engine's own rule
// and the code that holds it. A value it refuses costs the node where the
// node cannot work without it; otherwise only the value goes (or is
// replaced by fallback), with a log line naming the node.
struct XrayValueRule {
  std::string_view protocol;  // "" for any
  const char* holder;         // JSON pointer of the object that holds the key
  const char* key;
  ValueForm form;
  bool costsNode;
  const char* fallback;  // what a dropped value gives way to; null: the key goes
  bool secret;           // a credential: the log never shows it
  int prune;             // empty objects above the key removed with it
  bool list;             // a list of texts, each held to the rule; a refused item goes alone
};

// Checked before the table, for kind and range (checkXrayOutbound): the
// server's address (a DNS name or an IP; rules for every device hold it),
// the port (infra/conf: a uint16 other than 0), the vmess alterId (a
// uint16), the shadowsocks cipher (infra/conf shadowsocks.go
// cipherFromString), the transport (infra/conf transport_internet.go
// TransportProtocol), the transports REALITY goes over (the same file,
// StreamConfig.Build) and the trojan and shadowsocks passwords (not empty).
const XrayValueRule kXrayValueRules[] = {
    // common/uuid ParseString, called for every user by infra/conf vless.go and vmess.go.
    {"vless", "/settings/vnext/0/users/0", "id", textIn<xrayUserID>, true, nullptr, true, 0, false},
    {"vmess", "/settings/vnext/0/users/0", "id", textIn<xrayUserID>, true, nullptr, true, 0, false},
    // infra/conf vless.go: the flows of its own list, else the file fails.
    {"vless", "/settings/vnext/0/users/0", "flow", textIn<knownFlow>, false, "", false, 0, false},
    // proxy/shadowsocks_2022: the key list is decoded when the client is made.
    {"shadowsocks", "/settings/servers/0", "password", shadowsocksKey, true, nullptr, true, 0, false},
    // infra/conf transport_internet.go TLSConfig.Build: tls.GetFingerprint.
    {"", "/streamSettings/tlsSettings", "fingerprint", tlsFingerprint, false, nullptr, false, 0, false},
    // infra/conf transport_security.go TLSConfig.Build, client side: no
    // "fromMitm" among the ALPN items. An emptied list goes.
    {"", "/streamSettings/tlsSettings", "alpn", textIn<clientALPN>, false, nullptr, false, 0, true},
    // infra/conf transport_internet.go REALITYConfig.Build, client side: a
    // fingerprint is a must and may not be "unsafe"; the public key is
    // base64.RawURLEncoding of 32 bytes; the short ID is hex.Decode into
    // 8 bytes, and the empty one is allowed.
    {"", "/streamSettings/realitySettings", "fingerprint", realityFingerprint, false, "chrome", false, 0, false},
    {"", "/streamSettings/realitySettings", "publicKey", textIn<isRealityPublicKey>, true, nullptr, false, 0, false},
    {"", "/streamSettings/realitySettings", "shortId", textIn<isRealityShortId>, false, "", false, 0, false},
    // infra/conf transport_internet.go SplitHTTPConfig.Build: its modes.
    {"", "/streamSettings/xhttpSettings", "mode", textIn<knownXhttpMode>, false, "auto", false, 0, false},
    // infra/conf Bandwidth: a number with an optional unit, bit/s without
    // one, at least 65536 bytes a second for brutal.
    {"hysteria", "/streamSettings/finalmask/quicParams", "brutalUp", brutalBandwidth, false, nullptr, false, 2, false},
    {"hysteria", "/streamSettings/finalmask/quicParams", "brutalDown", brutalBandwidth, false, nullptr, false, 2,
     false},
    // infra/conf transport_internet.go: TLSConfig.ServerName,
    // WebSocketConfig.Path and Headers are Go strings, decoded with the
    // whole file ("cannot unmarshal number into … of type string"). A vmess
    // payload is JSON of its own, so these may come as any kind; a number
    // is written as its text, a list or a map goes.
    {"vmess", "/streamSettings/tlsSettings", "serverName", anyText, false, nullptr, false, 0, false},
    {"vmess", "/streamSettings/wsSettings", "path", anyText, false, nullptr, false, 0, false},
    {"vmess", "/streamSettings/wsSettings/headers", "Host", anyText, false, nullptr, false, 1, false},
};

// Every other value the readers write from a link needs no row: the
// server's name, the transport paths and hosts and the service names of
// the other schemes, the SNI, the ALPN items, the trojan, socks and http
// credentials and the hysteria2 auth and obfuscation password are texts
// the engine takes whatever they hold, and the readers write them as
// texts; the booleans and numbers are the readers' own. The vmess "port",
// "aid" and "add" are held to their kind above (checkXrayOutbound), "net"
// is always written as text, and "tls" is only compared.

// The holders' pointers, read once: every node of every file goes through
// the rules.
const json::json_pointer& holderPointer(size_t row) {
  static const std::vector<json::json_pointer> pointers = [] {
    std::vector<json::json_pointer> out;
    for (const XrayValueRule& r : kXrayValueRules) out.emplace_back(r.holder);
    return out;
  }();
  return pointers[row];
}

json* at(json& obj, const json::json_pointer& p) {
  if (!obj.contains(p)) return nullptr;
  json& v = obj.at(p);
  return v.is_object() ? &v : nullptr;
}

// Removes the holder and up to n of its parents while they are empty.
void pruneEmpty(json& outbound, json::json_pointer p, int n) {
  for (; n > 0 && !p.empty() && outbound.contains(p) && outbound.at(p).empty(); --n) {
    const std::string last = p.back();
    p.pop_back();
    outbound.at(p).erase(last);
  }
}

enum class Held { Kept, Dropped, Refused };

// One value under a row: kept (perhaps in the engine's form), dropped with
// a log line naming the node, or refused, with why, where the node cannot
// go without it.
Held holdValue(json& value, const XrayValueRule& row, const json& outbound, const ProxyNode& node, std::string& why) {
  // The engine reads each of these values into a Go string: null leaves
  // it empty, and a number or a truth value is written as its text. A
  // list or a map has no text the node could have meant.
  if (value.is_null()) return Held::Kept;
  if (value.is_number() || value.is_boolean()) value = jsonPlainText(value);
  if (!value.is_string()) {
    if (row.costsNode) {
      why = strf("%s 不是文本", row.key);
      return Held::Refused;
    }
    KLOG("[Xray] 节点 %s (%s) 的 %s 不是文本，已忽略: %s", node.name, node.outboundTag, row.key,
         row.secret ? std::string("…") : jsonf::dump(value, -1));
    return Held::Dropped;
  }
  const std::string was = value.get<std::string>();
  if (row.form(value, outbound)) return Held::Kept;
  if (row.costsNode) {
    why = row.secret ? strf("%s 无效", row.key) : strf("%s 无效: %q", row.key, was);
    return Held::Refused;
  }
  KLOG("[Xray] 节点 %s (%s) 的 %s 不受 Xray 支持，已忽略: %q", node.name, node.outboundTag, row.key, was);
  return Held::Dropped;
}

Status applyValueRules(Outbound& outbound, const std::string& protocol, const ProxyNode& node) {
  for (size_t i = 0; i < std::size(kXrayValueRules); ++i) {
    const XrayValueRule& row = kXrayValueRules[i];
    if (!row.protocol.empty() && row.protocol != protocol) continue;
    json* holder = at(outbound, holderPointer(i));
    if (!holder) continue;
    auto it = holder->find(row.key);
    // A key the reader always writes but the link left out reads as empty.
    if (it == holder->end()) {
      if (!row.costsNode) continue;
      it = holder->emplace(row.key, "").first;
    }
    std::string why;
    if (row.list && it->is_array()) {
      for (auto item = it->begin(); item != it->end();) {
        const Held held = holdValue(*item, row, outbound, node, why);
        if (held == Held::Refused) return fail(why);
        item = held == Held::Dropped ? it->erase(item) : std::next(item);
      }
      if (!it->empty()) continue;
    } else if (const Held held = holdValue(*it, row, outbound, node, why); held != Held::Dropped) {
      if (held == Held::Refused) return fail(why);
      continue;
    }
    if (row.fallback) {
      *it = row.fallback;
    } else {
      holder->erase(it);
      pruneEmpty(outbound, holderPointer(i), row.prune);
    }
  }
  return {};
}

json* memberOf(json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The one server object of the outbound: the first of "vnext" or
// "servers", else the settings themselves (hysteria).
json* serverOf(Outbound& outbound) {
  json* settings = memberOf(outbound, "settings");
  if (!settings) return nullptr;
  for (const char* list : {"vnext", "servers"}) {
    if (json* l = memberOf(*settings, list)) return l->is_array() && !l->empty() ? &l->front() : nullptr;
  }
  return settings;
}

}  // namespace

Status checkXrayOutbound(const Outbound& outbound) {
  const json* protocol = member(outbound, "protocol");
  const json* settings = member(outbound, "settings");
  if (!protocol || !protocol->is_string() || !settings) return fail("出站不完整");
  const std::string& p = protocol->get_ref<const std::string&>();
  Status st;
  if (p == "vless" || p == "vmess") {
    st = checkVnext(*settings, p == "vmess");
  } else if (p == "hysteria") {
    st = checkAddressPort(*settings);
  } else {
    st = checkServers(*settings, p);
  }
  if (!st) return st;
  return checkTransport(outbound);
}

Status fitXrayOutbound(Outbound& outbound, const ProxyNode& node) {
  // The transport by the name the engine reads: the default one for none,
  // gRPC's for its first name "gun", which the engine no longer knows
  // (infra/conf transport_internet.go TransportProtocol.Build).
  if (json* stream = memberOf(outbound, "streamSettings")) {
    if (json* network = memberOf(*stream, "network"); network && network->is_string()) {
      const std::string& name = network->get_ref<const std::string&>();
      if (name.empty()) {
        *network = "tcp";
      } else if (asciiLower(name) == "gun") {
        *network = "grpc";
      }
    }
  }
  if (auto st = checkXrayOutbound(outbound); !st) return st;
  json* server = serverOf(outbound);
  // Names in their one form, addresses bare: a bracketed literal is the
  // link's way of writing it, not the engine's.
  if (json* address = server ? memberOf(*server, "address") : nullptr) {
    if (auto host = readServerHost(address->get_ref<const std::string&>())) *address = std::move(host->text);
  }
  return applyValueRules(outbound, outbound["protocol"].get<std::string>(), node);
}

namespace {

// The ports a hysteria2 link hops between, when it is one that does.
std::optional<PortHops> hysteria2PortHops(std::string_view link) {
  if (!link.starts_with("hysteria2://") && !link.starts_with("hy2://")) return std::nullopt;
  auto parts = readHysteria2Link(link);
  return parts ? readPortHops(parts->portText) : std::nullopt;
}

}  // namespace

Result<Outbound> usableOutbound(const ProxyNode& node) {
  return usableOutbound(node, readLinkForm(trimSpace(node.link)));
}

Result<Outbound> usableOutbound(const ProxyNode& node, const LinkForm& form) {
  auto outbound = parseLinkToOutbound(node, form);
  Status checked = outbound ? fitXrayOutbound(*outbound, node) : Status{};
  if (outbound && checked) return std::move(*outbound);

  // The readers log their own reason for most refusals; this line names the
  // node, which theirs do not.
  std::string reason;
  if (!outbound) {
    const std::string scheme = detectProtocolFromLink(node.link);
    if (isMihomoOnlyProtocolName(node.protocol) || isMihomoOnlyProtocolName(scheme)) {
      reason = strf("%s 协议仅 mihomo 内核支持", node.protocol.empty() ? scheme : node.protocol);
    } else if (auto hops = hysteria2PortHops(form.link)) {
      reason = strf("端口跳跃 %s 不受 Xray 支持", hops->text);
    } else {
      reason = "链接无法转换为 Xray 出站";
    }
  } else {
    reason = checked.error().message();
  }
  KLOG("[Xray] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
  return fail(reason);
}

}  // namespace korb
