#include "xray/xray_outbound_check.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/links/link_inspect.h"
#include "core/links/server_host.h"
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

// The transports the engine knows (it reads the name in any letter case).
// HTTP/2 and QUIC are gone from it: a file naming them does not load.
bool knownTransport(std::string_view network) {
  static constexpr std::array<std::string_view, 12> kKnown = {
      "tcp", "raw", "ws", "websocket", "grpc", "gun", "httpupgrade", "xhttp", "splithttp", "kcp", "mkcp", "hysteria"};
  const std::string lower = asciiLower(network);
  return std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end();
}

Status checkTransport(const json& outbound) {
  const json* stream = member(outbound, "streamSettings");
  const json* network = stream ? member(*stream, "network") : nullptr;
  // An empty name is the default transport (fitXrayOutbound writes it so).
  if (!network || (network->is_string() && network->get_ref<const std::string&>().empty())) return {};
  if (!network->is_string() || !knownTransport(network->get_ref<const std::string&>())) {
    return fail(strf("不支持的传输方式: %s", shown(network)));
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

bool knownXhttpMode(std::string_view mode) {
  return mode == "auto" || mode == "packet-up" || mode == "stream-up" || mode == "stream-one";
}

// The value of `key` in obj when it is a text the engine does not take:
// the log names the node, and fallback (none: the key goes) takes its place.
void dropUnknown(json* obj, const char* key, const std::function<bool(std::string_view)>& known,
                 const std::optional<std::string>& fallback, const ProxyNode& node) {
  if (!obj || !obj->is_object()) return;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string() || known(it->get_ref<const std::string&>())) return;
  KLOG("[Xray] 节点 %s (%s) 的 %s 不受 Xray 支持，已忽略: %q", node.name, node.outboundTag, key,
       it->get_ref<const std::string&>());
  if (fallback) {
    *it = *fallback;
  } else {
    obj->erase(it);
  }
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
  if (auto st = checkXrayOutbound(outbound); !st) return st;
  json* server = serverOf(outbound);
  if (json* address = server ? memberOf(*server, "address") : nullptr) {
    if (auto host = readServerHost(address->get_ref<const std::string&>()); host && !host->ip) *address = host->text;
  }
  if (json* users = server ? memberOf(*server, "users") : nullptr; users && users->is_array() && !users->empty()) {
    dropUnknown(&users->front(), "flow", knownFlow, "", node);
  }
  if (json* stream = memberOf(outbound, "streamSettings")) {
    if (json* network = memberOf(*stream, "network");
        network && network->is_string() && network->get_ref<const std::string&>().empty()) {
      *network = "tcp";
    }
    dropUnknown(
        memberOf(*stream, "tlsSettings"), "fingerprint",
        [](std::string_view fp) { return knownFingerprint(fp, false); }, std::nullopt, node);
    // REALITY cannot go without one; a link without "fp" gets the same.
    dropUnknown(
        memberOf(*stream, "realitySettings"), "fingerprint",
        [](std::string_view fp) { return knownFingerprint(fp, true); }, "chrome", node);
    dropUnknown(memberOf(*stream, "xhttpSettings"), "mode", knownXhttpMode, "auto", node);
  }
  return {};
}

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
