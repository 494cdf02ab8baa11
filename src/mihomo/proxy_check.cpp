#include "mihomo/proxy_check.h"

#include <algorithm>
#include <string>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/net_addr.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/links/node_values.h"
#include "core/links/server_host.h"
#include "core/system/logger.h"
#include "mihomo/proxy_keys.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;
using Values = std::span<const std::string_view>;

constexpr std::string_view kFingerprints[] = {"chrome",
                                              "firefox",
                                              "safari",
                                              "ios",
                                              "android",
                                              "edge",
                                              "360",
                                              "qq",
                                              "random",
                                              "chrome120",
                                              "firefox120",
                                              "safari16",
                                              "chrome_psk",
                                              "chrome_psk_shuffle",
                                              "chrome_padding_psk_shuffle",
                                              "chrome_pq",
                                              "chrome_pq_psk",
                                              "randomized"};
constexpr std::string_view kCiphers[] = {"auto",
                                         "none",
                                         "dummy",
                                         "zero",
                                         "aes-128-ccm",
                                         "aes-128-cfb",
                                         "aes-128-ctr",
                                         "aes-128-gcm",
                                         "aes-128-gcm-siv",
                                         "aes-192-ccm",
                                         "aes-192-cfb",
                                         "aes-192-ctr",
                                         "aes-192-gcm",
                                         "aes-256-ccm",
                                         "aes-256-cfb",
                                         "aes-256-ctr",
                                         "aes-256-gcm",
                                         "aes-256-gcm-siv",
                                         "ascon128",
                                         "ascon128a",
                                         "lea-128-gcm",
                                         "lea-192-gcm",
                                         "lea-256-gcm",
                                         "aegis-128l",
                                         "aegis-256",
                                         "aez-384",
                                         "chacha20",
                                         "chacha20-ietf",
                                         "chacha20-ietf-poly1305",
                                         "chacha20-poly1305",
                                         "chacha8-ietf-poly1305",
                                         "chacha8-poly1305",
                                         "deoxys-ii-256-128",
                                         "rabbit128-poly1305",
                                         "rc4-md5",
                                         "xchacha20",
                                         "xchacha20-ietf-poly1305",
                                         "xchacha8-ietf-poly1305",
                                         "xchacha8-poly1305",
                                         "2022-blake3-aes-128-ccm",
                                         "2022-blake3-aes-128-gcm",
                                         "2022-blake3-aes-256-ccm",
                                         "2022-blake3-aes-256-gcm",
                                         "2022-blake3-chacha12-poly1305",
                                         "2022-blake3-chacha20-poly1305",
                                         "2022-blake3-chacha8-poly1305"};
constexpr std::string_view kSSRObfs[] = {"plain",       "http_simple",        "http_post",
                                         "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
constexpr std::string_view kSSRProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                              "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
constexpr std::string_view kNetworks[] = {"tcp", "ws", "http", "h2", "grpc"};
constexpr std::string_view kVLESSNetworks[] = {"tcp", "ws", "http", "h2", "grpc", "xhttp"};
// The schema also lists the XTLS flows of old, marked as no longer taken.
constexpr std::string_view kVLESSFlows[] = {"xtls-rprx-vision"};
constexpr std::string_view kXhttpModes[] = {"auto", "stream-one", "stream-up", "packet-up"};
constexpr std::string_view kHysteria2Obfs[] = {"salamander"};
constexpr std::string_view kCongestion[] = {"cubic", "new_reno", "bbr_meta_v1", "bbr_meta_v2", "bbr"};
constexpr std::string_view kUDPRelayModes[] = {"native", "quic"};
constexpr std::string_view kMieruTransports[] = {"TCP", "UDP"};
constexpr std::string_view kMieruMultiplexing[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                                   "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
constexpr std::string_view kAEADMethods[] = {"chacha20-poly1305", "aes-128-gcm", "none"};
constexpr std::string_view kTableTypes[] = {"entropy",      "prefer_entropy",        "ascii",
                                            "prefer_ascii", "up_ascii_down_entropy", "up_entropy_down_ascii"};
constexpr std::string_view kHttpMaskModes[] = {"legacy", "stream", "poll", "auto", "ws"};
constexpr std::string_view kHttpMaskMultiplex[] = {"off", "auto", "on"};

// The schema's pattern: 32 hex digits in groups of 8-4-4-4-12, each dash
// between them optional.
bool isSchemaUUID(std::string_view id) {
  size_t i = 0;
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (group != 8 && i < id.size() && id[i] == '-') ++i;
    for (size_t n = 0; n < group; ++n, ++i) {
      if (i >= id.size() || !isHexDigit(id[i])) return false;
    }
  }
  return i == id.size();
}

bool uuidForm(json& value, const json&) { return isSchemaUUID(value.get_ref<const std::string&>()); }
bool realityKey(json& value, const json&) { return isRealityPublicKey(value.get_ref<const std::string&>()); }
bool realityShortId(json& value, const json&) { return isRealityShortId(value.get_ref<const std::string&>()); }

// A link's bandwidth in the form mihomo reads as meant ("<n> Mbps" or
// "<n> bps"), when it is one mihomo's brutal sender can use.
bool bandwidth(json& value, const json&) {
  auto bps = hysteriaBandwidthBps(value.get_ref<const std::string&>());
  if (!bps || *bps < kMinBrutalBps) return false;
  value = *bps % 1000000 == 0 ? strf("%d Mbps", *bps / 1000000) : strf("%d bps", *bps);
  return true;
}

bool shadowsocksKey(json& value, const json& entry) {
  auto cipher = entry.find("cipher");
  if (cipher == entry.end() || !cipher->is_string()) return false;
  return isShadowsocksKeyFor(cipher->get_ref<const std::string&>(), value.get_ref<const std::string&>());
}

// A WireGuard key: the standard base64 of 32 bytes.
bool wireGuardKey(json& value, const json&) {
  auto raw = base64DecodeStrict(value.get_ref<const std::string&>(), Base64Form::Standard);
  return raw && raw->size() == 32;
}

// The ciphers of adapter/outbound/ssr.go: "none" (made "dummy") and the
// stream ciphers of transport/shadowsocks/core; the AEAD ciphers of the
// shared list are refused there.
constexpr std::string_view kSSRStreamCiphers[] = {"none",        "dummy",         "rc4-md5",     "aes-128-ctr",
                                                  "aes-192-ctr", "aes-256-ctr",   "aes-128-cfb", "aes-192-cfb",
                                                  "aes-256-cfb", "chacha20-ietf", "xchacha20",   "chacha20"};

const std::string* textOf(const json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool ssrStreamCipher(json& value, const json&) {
  return std::find(std::begin(kSSRStreamCiphers), std::end(kSSRStreamCiphers), value.get_ref<const std::string&>()) !=
         std::end(kSSRStreamCiphers);
}

// The obfuscation password salamander needs; absent or empty, the engine
// refuses the proxy ("missing obfs password").
bool obfsPassword(json& value, const json& entry) {
  auto obfs = entry.find("obfs");
  if (obfs == entry.end() || *obfs != "salamander") return true;
  return !value.get_ref<const std::string&>().empty();
}

// The snell versions of the releases the service installs (1.19): 1 to 3.
bool snellVersion(json& value, const json&) {
  return value.is_number_integer() && value.get<int64_t>() >= 1 && value.get<int64_t>() <= 3;
}

// Snell's simple-obfs: the modes "tls" and "http"; the host a server name,
// as the published schema has it.
bool snellObfs(json& value, const json&) {
  if (!value.is_object()) return false;
  const auto mode = value.find("mode");
  if (mode == value.end() || (*mode != "tls" && *mode != "http")) return false;
  if (auto host = value.find("host"); host != value.end()) {
    const std::string* text = textOf(*host);
    auto name = text ? readServerHost(*text) : std::nullopt;
    if (!name) return false;
    *host = std::move(name->text);
  }
  return true;
}

bool ipv4Address(json& value, const json&) { return isIPv4Address(value.get_ref<const std::string&>()); }
bool ipv6Address(json& value, const json&) { return isIPv6Address(value.get_ref<const std::string&>()); }

// Three bytes, as a list of three numbers of 0–255 or as standard base64
// of three bytes, written as the list the schema wants.
bool reservedBytes(json& value, const json&) {
  if (const std::string* text = textOf(value)) {
    auto raw = base64DecodeStrict(*text, Base64Form::Standard);
    if (!raw || raw->size() != 3) return false;
    json bytes = json::array();
    for (unsigned char c : *raw) bytes.push_back(int64_t{c});
    value = std::move(bytes);
    return true;
  }
  if (!value.is_array() || value.size() != 3) return false;
  return std::all_of(value.begin(), value.end(), [](const json& b) {
    return b.is_number_integer() && b.get<int64_t>() >= 0 && b.get<int64_t>() <= 255;
  });
}

// A list of prefixes (netip.ParsePrefix); a bare address is written as the
// prefix of its full length, which is what it means there.
bool prefixList(json& value, const json&) {
  if (!value.is_array() || value.empty()) return false;
  for (json& item : value) {
    const std::string* text = textOf(item);
    if (!text || !isIPOrCIDR(*text) || *text != trimSpace(*text)) return false;
    if (text->find('/') == std::string::npos) item = *text + (isIPv4Address(*text) ? "/32" : "/128");
  }
  return true;
}

// Name servers by address, the one form both the engine's resolver list
// and the schema's server pattern take for certain.
bool addressList(json& value, const json&) {
  if (!value.is_array() || value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](const json& item) {
    const std::string* text = textOf(item);
    return text && isIPAddress(*text);
  });
}

bool masquePrivateKey(json& value, const json&) { return isMasquePrivateKey(value.get_ref<const std::string&>()); }
bool masquePublicKey(json& value, const json&) { return isMasquePublicKey(value.get_ref<const std::string&>()); }

bool sshHostKeys(json& value, const json&) {
  if (!value.is_array() || value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](const json& item) {
    const std::string* text = textOf(item);
    return text && isSSHAuthorizedKey(*text);
  });
}

bool sshPrivateKey(json& value, const json& entry) {
  auto pass = entry.find("private-key-passphrase");
  const std::string* passphrase = pass == entry.end() ? nullptr : textOf(*pass);
  return isSSHPrivateKey(value.get_ref<const std::string&>(), passphrase ? *passphrase : "");
}

constexpr uint8_t kAnyKind = ProxyValueRule::kAnyKind;
constexpr uint8_t kMayBeAbsent = ProxyValueRule::kMayBeAbsent;
constexpr uint8_t kSupportedSet = ProxyValueRule::kSupportedSet;

// The server (a DNS name or an IP address, server_host.h) is checked
// before the table, and the port when the entry is made (link_params.h:
// an integer of 1–65535, the schema's port pattern).
constexpr ProxyValueRule kRules[] = {
    // The closed lists of the published schema (definitions/proxies).
    {"ss", "cipher", kCiphers, nullptr, true, false},
    {"ssr", "cipher", kCiphers, nullptr, true, false},
    {"ssr", "obfs", kSSRObfs, nullptr, true, false},
    {"ssr", "protocol", kSSRProtocols, nullptr, true, false},
    {"vmess", "cipher", kCiphers, nullptr, true, false},
    {"vmess", "network", kNetworks, nullptr, true, false},
    {"vless", "network", kVLESSNetworks, nullptr, true, false},
    {"vless", "flow", kVLESSFlows, nullptr, false, false},
    {"vless", "client-fingerprint", kFingerprints, nullptr, false, false},
    {"vless", "xhttp-opts/mode", kXhttpModes, nullptr, false, false},
    {"trojan", "network", kNetworks, nullptr, true, false},
    {"trojan", "client-fingerprint", kFingerprints, nullptr, false, false},
    {"hysteria2", "obfs", kHysteria2Obfs, nullptr, false, false},
    {"tuic", "congestion-controller", kCongestion, nullptr, false, false},
    {"tuic", "udp-relay-mode", kUDPRelayModes, nullptr, false, false},
    {"anytls", "client-fingerprint", kFingerprints, nullptr, false, false},
    {"mieru", "transport", kMieruTransports, nullptr, true, false},
    {"mieru", "multiplexing", kMieruMultiplexing, nullptr, false, false},
    {"sudoku", "aead-method", kAEADMethods, nullptr, true, false},
    {"sudoku", "table-type", kTableTypes, nullptr, false, false},
    {"sudoku", "httpmask/mode", kHttpMaskModes, nullptr, false, false},
    {"sudoku", "httpmask/multiplex", kHttpMaskMultiplex, nullptr, false, false},
    {"trusttunnel", "client-fingerprint", kFingerprints, nullptr, false, false},
    {"trusttunnel", "congestion-controller", kCongestion, nullptr, false, false},
    // The schema's uuid pattern (clash-for-android/definitions/patterns/uuid).
    {"vless", "uuid", {}, uuidForm, true, true},
    {"vmess", "uuid", {}, uuidForm, true, true},
    {"tuic", "uuid", {}, uuidForm, true, true},
    // adapter/outbound reality.go RealityOptions.Parse: the public key is
    // base64.RawURLEncoding of 32 bytes ("invalid REALITY public key"), the
    // short ID hex.Decode into 8 bytes ("invalid REALITY short ID"). The
    // schema wants the key in every reality-opts.
    {"vless", "reality-opts/public-key", {}, realityKey, true, false},
    {"vless", "reality-opts/short-id", {}, realityShortId, false, false},
    {"trojan", "reality-opts/public-key", {}, realityKey, true, false},
    {"trojan", "reality-opts/short-id", {}, realityShortId, false, false},
    // adapter/outbound hysteria2.go: StringToBps, digits alone as Mbps; a
    // text it cannot read silently gives up brutal.
    {"hysteria2", "up", {}, bandwidth, false, false},
    {"hysteria2", "down", {}, bandwidth, false, false},
    // sing-shadowsocks shadowaead_2022 NewWithPassword: base64 keys of the
    // method's length, decoded when the proxy is made.
    {"ss", "password", {}, shadowsocksKey, true, true},
    // adapter/outbound wireguard.go: the keys are decoded with
    // base64.StdEncoding when the proxy is made.
    {"wireguard", "private-key", {}, wireGuardKey, true, true},
    {"wireguard", "public-key", {}, wireGuardKey, true, false},
    {"wireguard", "pre-shared-key", {}, wireGuardKey, false, true},
    // adapter/outbound/ssr.go: "is not none or a supported stream cipher
    // in ssr".
    {"ssr", "cipher", {}, ssrStreamCipher, true, false, kSupportedSet},
    // adapter/outbound/hysteria2.go: salamander without its password is
    // refused; the node cannot reach its server without it.
    {"hysteria2", "obfs-password", {}, obfsPassword, true, true},
    // adapter/outbound/snell.go of the releases the service installs
    // (1.19): "snell version error" past version 3, "obfs mode error" for
    // a mode other than tls and http.
    {"snell", "version", {}, snellVersion, true, false, kAnyKind | kSupportedSet},
    {"snell", "obfs-opts", {}, snellObfs, false, false, kAnyKind},
    // adapter/outbound/wireguard.go: "ip" and "ipv6" are one prefix each
    // (netip.ParsePrefix after "/32" or "/128" is added to a bare address:
    // "ip address parse error"; the schema wants them bare), "reserved" is
    // three bytes ("invalid reserved value"), "allowed-ips" prefixes, and
    // "dns" name servers (dns.ParseNameServer; the schema's server list).
    {"wireguard", "ip", {}, ipv4Address, true, false, kMayBeAbsent},
    {"wireguard", "ipv6", {}, ipv6Address, true, false, kMayBeAbsent},
    {"wireguard", "reserved", {}, reservedBytes, false, false, kAnyKind},
    {"wireguard", "allowed-ips", {}, prefixList, false, false, kAnyKind},
    {"wireguard", "dns", {}, addressList, false, false, kAnyKind},
    // adapter/outbound/masque.go: x509.ParseECPrivateKey and
    // ParsePKIXPublicKey of the base64-decoded keys; "ip", "ipv6" and
    // "dns" as wireguard's.
    {"masque", "private-key", {}, masquePrivateKey, true, true},
    {"masque", "public-key", {}, masquePublicKey, true, false},
    {"masque", "ip", {}, ipv4Address, true, false, kMayBeAbsent},
    {"masque", "ipv6", {}, ipv6Address, true, false, kMayBeAbsent},
    {"masque", "dns", {}, addressList, false, false, kAnyKind},
    // adapter/outbound/ssh.go: each host key through ssh.ParseAuthorizedKey
    // (a pin that cannot be read costs the node, as a certificate pin
    // does), the private key through ssh.ParsePrivateKey.
    {"ssh", "host-key", {}, sshHostKeys, true, false, kAnyKind | kMayBeAbsent},
    {"ssh", "private-key", {}, sshPrivateKey, true, true, kMayBeAbsent},
};

// The other values the readers write need no row: names, passwords, user
// names, SNIs, ALPN items, paths, hosts, service names and the ssr
// parameters are texts mihomo takes whatever they hold; the integers
// (alter IDs, MTUs, keep-alive and session settings, paddings) and the
// booleans are the readers' own, written only when the link's text reads as
// one; a mieru "port-range" is written only as FIRST-LAST (a single port
// as "port"), a hysteria2 "ports" only as the ranges readPortHops reads,
// and the ssh "host-key-algorithms" are only offered in the handshake. A
// rule the engine's code does not make plain here (sudoku's custom tables)
// is left to the start: an engine that names the proxy it refuses costs
// that node alone (left_out_nodes.h).

bool holds(Values values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The map that holds the row's key and the key's name in it; null when
// the entry has no such map.
std::pair<json*, std::string> holderOf(json& entry, std::string_view path) {
  json* holder = &entry;
  while (true) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) break;
    auto it = holder->find(std::string(path.substr(0, slash)));
    if (it == holder->end() || !it->is_object()) return {nullptr, ""};
    holder = &*it;
    path.remove_prefix(slash + 1);
  }
  return {holder, std::string(path)};
}

// A map the drop left empty goes too: mihomo would read it as null.
void eraseEmptyParent(json& entry, std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return;
  const std::string parent(path.substr(0, slash));
  if (auto it = entry.find(parent); it != entry.end() && it->is_object() && it->empty()) entry.erase(it);
}

}  // namespace

std::span<const ProxyValueRule> proxyValueRules() { return kRules; }

bool knownProxyValue(std::string_view type, std::string_view path, std::string_view value) {
  for (const ProxyValueRule& row : kRules) {
    if (row.type == type && row.path == path && !row.form) return holds(row.values, value);
  }
  return true;
}

Status fitProxyEntry(ProxyEntry& entry, const ProxyNode& node) {
  auto server = entry.find("server");
  if (server == entry.end() || !server->is_string()) return fail("缺少服务器地址");
  // The name also goes into the rules and the resolver policy that act on
  // every device's traffic: only a DNS name or an IP address may pass. A
  // bracketed address is the link's way of writing it; mihomo refuses it.
  auto host = readServerHost(server->get_ref<const std::string&>());
  if (!host) return fail(strf("服务器地址无效: %q", server->get_ref<const std::string&>()));
  *server = std::move(host->text);

  const auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return fail("缺少代理类型");
  for (const ProxyValueRule& row : kRules) {
    if (row.type != type->get_ref<const std::string&>()) continue;
    auto [holder, key] = holderOf(entry, row.path);
    if (!holder) continue;
    auto it = holder->find(key);
    bool made = false;
    if (it == holder->end()) {
      // A map that must hold the key fails without it.
      if (!row.essential || !row.form || (row.flags & ProxyValueRule::kMayBeAbsent)) continue;
      it = holder->emplace(key, "").first;
      made = true;
    }
    if (!it->is_string() && !(row.flags & ProxyValueRule::kAnyKind)) continue;
    // A text in quotes, any other value as JSON, so "4" and 4 read apart.
    const std::string was = it->is_string() ? strf("%q", it->get_ref<const std::string&>()) : jsonf::dump(*it, -1);
    if (row.form ? row.form(*it, entry) : holds(row.values, it->get_ref<const std::string&>())) {
      // Only asked for where another value calls for it.
      if (made) holder->erase(it);
      continue;
    }
    const bool supportedSet = !row.form || (row.flags & ProxyValueRule::kSupportedSet);
    if (row.essential) {
      if (row.secret) return fail(strf("%s 无效", row.path));
      if (!supportedSet) return fail(strf("%s 无效: %s", row.path, was));
      return fail(strf("%s 不受 mihomo 支持: %s", row.path, was));
    }
    if (row.secret) {
      KLOG("[Mihomo] 节点 %s (%s) 的 %s 无效，已忽略", node.name, node.outboundTag, row.path);
    } else {
      KLOG("[Mihomo] 节点 %s (%s) 的 %s 不受 mihomo 支持，已忽略: %s", node.name, node.outboundTag, row.path, was);
    }
    holder->erase(it);
    eraseEmptyParent(entry, row.path);
  }
  return {};
}

Result<ProxyEntry> usableProxy(const ProxyNode& node) { return usableProxy(node, readLinkForm(trimSpace(node.link))); }

Result<ProxyEntry> usableProxy(const ProxyNode& node, const LinkForm& form) {
  auto entry = parseLinkToProxy(node, form);
  Status fitted = entry ? fitProxyEntry(*entry, node) : Status{};
  if (entry && fitted) return std::move(*entry);
  const std::string reason = entry ? fitted.error().message() : "链接无法解析";
  KLOG("[Mihomo] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
  return fail(reason);
}

}  // namespace korb::mihomo
