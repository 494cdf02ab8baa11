/*
 * Builds the server's Xray configuration as JSON text from its stored record. The build starts
 * with the shared REALITY inbound and the two outbounds, appends one inbound for each link of
 * another protocol, then adds the blocking rules and the management record before dumping. An
 * error while appending ends the build, so no partial configuration is returned. The inbounds and
 * the blocking rules meet through the same tag and email helpers: a rule works only while both
 * sides form the name alike.
 */
#include "self_hosted/self_hosted_xray_config.h"

#include <set>

#include "base/json_text.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_tls.h"

namespace korb {

namespace {

using nlohmann::json;

constexpr const char* kMainTag = "tandu-vless-reality";

// Identifies one account inside the shared inbound: server 3 with link 7 gives "ipk-3-7". Routing
// rules match a user by this email.
std::string mainEmail(const SelfHostedServer& s, const SelfHostedLink& l) { return strf("ipk-%d-%d", s.id, l.id); }
// The link ID keeps tags unique when a protocol has several links: link 7 on trojan gives
// "tandu-trojan-7". Pass the normalized protocol, as both callers do, or the blocking rule misses
// its inbound.
std::string linkTag(std::string_view protocol, const SelfHostedLink& l) { return strf("tandu-%s-%d", protocol, l.id); }

json mainInbound(const SelfHostedServer& s) {
  json clients = json::array();
  for (const auto& l : s.links) {
    // A link without a UUID is left out, as it has nothing to log in with; the inbound is still
    // written when no client remains.
    if (normalizeSelfHostedProtocol(l.protocol) != "vless" || l.uuid.empty()) continue;
    clients.push_back({{"id", l.uuid}, {"email", mainEmail(s, l)}, {"flow", "xtls-rprx-vision"}});
  }
  json reality = {{"show", false},
                  {"dest", s.sni + ":443"},
                  {"xver", 0},
                  {"serverNames", json::array({s.sni})},
                  {"privateKey", s.realityPrivateKey},
                  {"shortIds", json::array({s.shortId})}};
  return {{"tag", kMainTag},
          {"listen", "::"},
          {"port", s.xrayPort},
          {"protocol", "vless"},
          {"settings", {{"clients", std::move(clients)}, {"decryption", "none"}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", std::move(reality)}}},
          {"sniffing", {{"enabled", true}, {"destOverride", json::array({"http", "tls", "quic"})}}}};
}

json userAccounts(const SelfHostedLink& l) {
  return {{"accounts", json::array({{{"user", shUsername(l)}, {"pass", l.uuid}}})}};
}

// The link's UUID is the credential for all of these protocols except WireGuard, only under a
// different key: id, password, pass or auth. WireGuard is the fall-through case, so a new protocol
// needs its own branch above it or it would get WireGuard settings.
json linkSettings(const SelfHostedServer& s, const SelfHostedLink& l, std::string_view id) {
  if (id == "vless-tls") return {{"clients", json::array({{{"id", l.uuid}}})}, {"decryption", "none"}};
  if (id == "vmess" || id == "vmess-tls") return {{"clients", json::array({{{"id", l.uuid}}})}};
  if (id == "trojan") return {{"clients", json::array({{{"password", l.uuid}}})}};
  if (id == "ss") return {{"method", "aes-128-gcm"}, {"password", l.uuid}, {"network", "tcp,udp"}};
  if (id == "socks5") {
    json settings = userAccounts(l);
    settings["auth"] = "password";
    settings["udp"] = true;
    return settings;
  }
  if (id == "http" || id == "https") return userAccounts(l);
  if (id == "hysteria2") return {{"version", 2}, {"clients", json::array({{{"auth", l.uuid}}})}};
  // wireguard: the server's X25519 key serves REALITY and WireGuard alike.
  json peer = {{"publicKey", l.clientPublicKey}, {"allowedIPs", json::array({shAddress(l) + "/32"})}};
  return {{"secretKey", selfHostedStandardKey(s.realityPrivateKey)},
          {"peers", json::array({std::move(peer)})},
          {"mtu", 1420}};
}

// Translates to the names Xray uses for inbounds, such as "ss" to "shadowsocks"; a name not listed
// passes through unchanged. Xray's "hysteria" needs version 2 stated separately, which
// linkSettings and tlsStream both do.
std::string inboundProtocol(std::string_view id) {
  const std::string node = selfHostedNodeProtocol(id);
  if (node == "hysteria2") return "hysteria";
  if (node == "ss") return "shadowsocks";
  if (node == "socks5") return "socks";
  return node;
}

json tlsStream(std::string_view id) {
  json tls = {
      {"certificates", json::array({{{"certificateFile", kSelfHostedCertFile}, {"keyFile", kSelfHostedKeyFile}}})}};
  json stream = {{"network", "tcp"}, {"security", "tls"}};
  if (id == "https") tls["alpn"] = json::array({"http/1.1"});
  // Hysteria2 runs over QUIC, so it replaces the TCP network set above and offers h3.
  if (id == "hysteria2") {
    tls["alpn"] = json::array({"h3"});
    stream["network"] = "hysteria";
    stream["hysteriaSettings"] = {{"version", 2}};
  }
  stream["tlsSettings"] = std::move(tls);
  return stream;
}

// Takes the port over each of the protocol's transports (TCP first).
Status takePort(std::set<std::string>& taken, int32_t port, const SelfHostedProtocol& p) {
  const std::pair<const char*, bool> transports[] = {{"tcp", selfHostedUsesTCP(p)}, {"udp", selfHostedUsesUDP(p)}};
  for (const auto& [transport, uses] : transports) {
    if (!uses) continue;
    // The range test comes first, so a bad port is never recorded. The insert both checks and
    // claims: "8443/tcp" and "8443/udp" are different entries, so a TCP link and a UDP link may
    // share 8443, while a second TCP link there fails.
    if (port < 1 || port > 65535 || !taken.insert(strf("%d/%s", port, transport)).second) {
      return fail(strf("节点端口冲突: %d", port));
    }
  }
  return {};
}

}  // namespace

Status appendSelfHostedInbounds(json& config, const SelfHostedServer& s, const Clock& clock) {
  json& inbounds = config["inbounds"];
  // The REALITY and SSH ports are claimed over TCP only: with REALITY on 443, a UDP-only link may
  // still use 443, but a TCP link is refused.
  std::set<std::string> taken = {strf("%d/tcp", s.xrayPort), strf("%d/tcp", s.sshPort)};
  for (const auto& l : s.links) {
    const std::string id = normalizeSelfHostedProtocol(l.protocol);
    auto row = findSelfHostedProtocol(id);
    if (!row) return fail(row.error());
    // These accounts are already clients of the main inbound. The protocol lookup above still runs
    // for them, so an unknown protocol fails the build whatever its position.
    if (id == "vless") continue;
    const int32_t port = selfHostedLinkPort(s, l);
    if (auto st = takePort(taken, port, *row); !st) return st;
    if (row->tls) {
      // Checked only when a TLS link exists, so a server without one is not held to its TLS
      // settings.
      if (auto st = validateSelfHostedTLS(s, clock); !st) return st;
    }
    if (id == "wireguard" && l.clientPublicKey.empty()) return fail("WireGuard 客户端密钥缺失");
    json inbound = {{"tag", linkTag(id, l)},
                    {"listen", "::"},
                    {"port", port},
                    {"protocol", inboundProtocol(id)},
                    {"settings", linkSettings(s, l, id)}};
    if (row->tls) inbound["streamSettings"] = tlsStream(id);
    inbounds.push_back(std::move(inbound));
  }
  return {};
}

void routeDisabledSelfHostedLinks(json& config, const SelfHostedServer& s) {
  json rules = json::array();
  for (const auto& l : s.links) {
    if (!l.disabled) continue;
    const std::string id = normalizeSelfHostedProtocol(l.protocol);
    json rule = {{"type", "field"}, {"ruleTag", "korb-sharing-link-" + l.uuid}, {"outboundTag", "block"}};
    // All vless accounts share one inbound, so the rule must name the user; blocking by tag would
    // cut off every one of them. The other protocols have an inbound per link, so the tag is
    // enough.
    if (id == "vless") {
      rule["user"] = json::array({mainEmail(s, l)});
    } else {
      rule["inboundTag"] = json::array({linkTag(id, l)});
    }
    rules.push_back(std::move(rule));
  }
  if (!rules.empty()) config["routing"] = {{"rules", std::move(rules)}};
}

Result<std::string> buildSelfHostedXrayConfig(const SelfHostedServer& s, const Clock& clock) {
  if (s.realityPrivateKey.empty() || s.shortId.empty()) return fail("Reality 密钥未生成，请先部署服务器");
  // Xray sends traffic that matches no rule to the first outbound, so "direct" must stay ahead of
  // "block", or every enabled account would lose its connection.
  json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", json::array({mainInbound(s)})},
      {"outbounds", json::array({{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", json::object()}},
                                 {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", json::object()}}})}};
  if (auto st = appendSelfHostedInbounds(config, s, clock); !st) return fail(st.error());
  routeDisabledSelfHostedLinks(config, s);
  shWriteMetadata(config, s);
  return jsonf::dump(config, 2);
}

}  // namespace korb
