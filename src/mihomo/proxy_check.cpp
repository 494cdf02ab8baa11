#include "mihomo/proxy_check.h"

#include <algorithm>
#include <string>

#include "base/strf.h"
#include "base/strings.h"
#include "core/links/server_host.h"
#include "core/system/logger.h"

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

constexpr ProxyEnum kEnums[] = {
    {"ss", "cipher", kCiphers, true},
    {"ssr", "cipher", kCiphers, true},
    {"ssr", "obfs", kSSRObfs, true},
    {"ssr", "protocol", kSSRProtocols, true},
    {"vmess", "cipher", kCiphers, true},
    {"vmess", "network", kNetworks, true},
    {"vless", "network", kVLESSNetworks, true},
    {"vless", "flow", kVLESSFlows, false},
    {"vless", "client-fingerprint", kFingerprints, false},
    {"vless", "xhttp-opts/mode", kXhttpModes, false},
    {"trojan", "network", kNetworks, true},
    {"trojan", "client-fingerprint", kFingerprints, false},
    {"hysteria2", "obfs", kHysteria2Obfs, false},
    {"tuic", "congestion-controller", kCongestion, false},
    {"tuic", "udp-relay-mode", kUDPRelayModes, false},
    {"anytls", "client-fingerprint", kFingerprints, false},
    {"mieru", "transport", kMieruTransports, true},
    {"mieru", "multiplexing", kMieruMultiplexing, false},
    {"sudoku", "aead-method", kAEADMethods, true},
    {"sudoku", "table-type", kTableTypes, false},
    {"sudoku", "httpmask/mode", kHttpMaskModes, false},
    {"sudoku", "httpmask/multiplex", kHttpMaskMultiplex, false},
    {"trusttunnel", "client-fingerprint", kFingerprints, false},
    {"trusttunnel", "congestion-controller", kCongestion, false},
};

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

std::span<const ProxyEnum> proxyEnums() { return kEnums; }

bool knownProxyValue(std::string_view type, std::string_view path, std::string_view value) {
  for (const ProxyEnum& row : kEnums) {
    if (row.type == type && row.path == path) return holds(row.values, value);
  }
  return true;
}

Status fitProxyEntry(ProxyEntry& entry, const ProxyNode& node) {
  auto server = entry.find("server");
  if (server == entry.end() || !server->is_string()) return fail("缺少服务器地址");
  // The name also goes into the rules and the resolver policy that act on
  // every device's traffic: only a DNS name or an IP address may pass.
  auto host = readServerHost(server->get_ref<const std::string&>());
  if (!host) return fail(strf("服务器地址无效: %q", server->get_ref<const std::string&>()));
  if (!host->ip) *server = host->text;

  const auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return fail("缺少代理类型");
  for (const ProxyEnum& row : kEnums) {
    if (row.type != type->get_ref<const std::string&>()) continue;
    auto [holder, key] = holderOf(entry, row.path);
    if (!holder) continue;
    auto it = holder->find(key);
    if (it == holder->end() || !it->is_string() || holds(row.values, it->get_ref<const std::string&>())) continue;
    if (row.essential) return fail(strf("%s 不受 mihomo 支持: %q", row.path, it->get_ref<const std::string&>()));
    KLOG("[Mihomo] 节点 %s (%s) 的 %s 不受 mihomo 支持，已忽略: %q", node.name, node.outboundTag, row.path,
         it->get_ref<const std::string&>());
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
