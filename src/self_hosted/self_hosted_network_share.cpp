/*
 * Builds the server configuration for one router's share and returns it; nothing here is sent to
 * the server. A stored share of the device is looked for first. Without one, an entry inbound is
 * picked or created, the share's values are read out of it, and then the clients, probe inbound,
 * block outbound, rules and record entry are added. One set of used ports serves both port
 * searches, so a new entry and the probe cannot get the same number. Clients, inbounds and rules
 * refer to each other by tags and names from the sharing helpers, so these must stay in step.
 */
#include "self_hosted/self_hosted_network_share.h"

#include <set>

#include "base/json_fields.h"
#include "base/random.h"
#include "network_sharing/network_sharing_service.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_xray_config.h"

namespace korb {

namespace {

using nlohmann::json;

constexpr int64_t kEntryPortFrom = 24443;
constexpr int64_t kProbePortFrom = 42000;

// The lowest port from `from` that nothing uses yet, taken; 0 when none.
int32_t takeFreePort(std::set<int64_t>& used, int64_t from) {
  // The insert both tests and reserves a port, so a later search over the same set skips it. With
  // 24443 in use, a search from 24443 returns 24444.
  for (int64_t p = from; p <= 65535; ++p) {
    if (used.insert(p).second) return static_cast<int32_t>(p);
  }
  return 0;
}

// Shares already in the record pass through here again whenever a new one is added, so a field
// left out here is lost from their entries too.
json shareJSON(const SelfHostedNetworkShare& s) {
  return {{"deviceId", s.deviceId}, {"deviceName", s.deviceName}, {"uuid", s.uuid},       {"probePort", s.probePort},
          {"port", s.port},         {"publicKey", s.publicKey},   {"shortId", s.shortId}, {"sni", s.sni}};
}

// The share's device client with its reverse tunnel is still on the server.
bool shareIntact(const json& inbounds, const SelfHostedNetworkShare& share) {
  // UUID and reverse tag must match on the same account; an account with the right UUID but
  // another tag does not count.
  const std::string reverseTag = sharingOutboundTag(share);
  for (const json& in : inbounds) {
    for (const json& account : shAccounts(in, "vless")) {
      const json& id = jsonf::at(account, "id");
      // The type test comes first because get<std::string> throws on a value that is no string.
      if (!id.is_string() || id.get<std::string>() != share.uuid) continue;
      if (jsonf::text(jsonf::at(jsonf::object(jsonf::at(account, "reverse")), "tag")) == reverseTag) return true;
    }
  }
  return false;
}

// A new entry inbound with a key pair and short ID of its own, as the
// server-side configuration would write it for a server on that port.
Result<json> newEntryInbound(const SelfHostedServer& server, int32_t port, std::string_view deviceId) {
  // REALITY and WireGuard both use X25519 key pairs, so the WireGuard generator serves here.
  auto keys = generateSelfHostedWireGuardKeys();
  if (!keys) return fail(keys.error());
  auto shortId = randomSelfHostedHex(8);
  if (!shortId) return fail(shortId.error());
  SelfHostedServer entry = server;
  entry.realityPrivateKey = shNormalizeKey(keys->privateKey);
  entry.realityPublicKey = shNormalizeKey(keys->publicKey);
  entry.shortId = *shortId;
  entry.xrayPort = port;
  // The builder gets an empty list, so the server's own links are not passed on to the new entry.
  entry.links = NullableList<SelfHostedLink>(std::vector<SelfHostedLink>{});
  auto text = buildSelfHostedXrayConfig(entry);
  if (!text) return fail(text.error());
  auto built = jsonf::parse(*text);
  if (!built) return fail(built.error());
  // Only the first VLESS inbound of the built document is used; the rest of that document is
  // dropped.
  for (const json& in : jsonf::list(jsonf::at(*built, "inbounds"))) {
    if (shProtocol(in) != "vless") continue;
    json out = in;
    out["tag"] = "korb-share-entry-" + std::string(deviceId);
    return out;
  }
  return fail("无法创建共享入口");
}

// Xray takes the first rule that matches, so "-client" must stand before "-deny": the probe user's
// TCP traffic to the health domain on port 80 enters the tunnel, and whatever else that user sends
// is blocked. The last rule sends what arrives at the loopback probe inbound into the same tunnel.
json probeRules(const SelfHostedNetworkShare& share) {
  const std::string probeTag = sharingProbeTag(share);
  const std::string probeEmail = sharingProbeEmail(share);
  const std::string out = sharingOutboundTag(share);
  return json::array({
      {{"type", "field"},
       {"ruleTag", probeTag + "-client"},
       {"user", json::array({probeEmail})},
       {"domain", json::array({"full:" + sharingHealthDomain(share)})},
       {"network", "tcp"},
       {"port", "80"},
       {"outboundTag", out}},
      {{"type", "field"},
       {"ruleTag", probeTag + "-deny"},
       {"user", json::array({probeEmail})},
       {"outboundTag", "korb-sharing-block"}},
      {{"type", "field"}, {"ruleTag", probeTag}, {"inboundTag", json::array({probeTag})}, {"outboundTag", out}},
  });
}

}  // namespace

void ensureSharingBlock(json& config) {
  if (!config.is_object()) return;
  // Works on a copy, so the early return below leaves config as it was.
  json outbounds = jsonf::list(jsonf::at(config, "outbounds"));
  for (const json& o : outbounds) {
    if (jsonf::text(jsonf::at(o, "tag")) == "korb-sharing-block") return;
  }
  // The first outbound is where unmatched traffic goes: never the block.
  if (outbounds.empty()) outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  // Appended last, so an existing default route keeps its place: an empty list becomes "direct",
  // then the block.
  outbounds.push_back({{"tag", "korb-sharing-block"}, {"protocol", "blackhole"}});
  config["outbounds"] = std::move(outbounds);
}

Result<PreparedSelfHostedShare> prepareSelfHostedNetworkShare(const json& config, const SelfHostedServer& server,
                                                              std::string_view deviceId, std::string_view deviceName,
                                                              std::string_view shareUUID) {
  json doc = config.is_object() ? config : json::object();
  if (!validSharingDeviceID(deviceId)) return fail("无效的共享设备标识");
  json inbounds = jsonf::list(jsonf::at(doc, "inbounds"));
  SelfHostedRemoteMetadata meta;
  // When the record does not decode, meta stays empty, the loop below finds nothing, and a new
  // share is prepared.
  if (auto decoded = decodeSelfHostedRemoteMetadata(jsonf::at(doc, "korb"))) meta = std::move(*decoded);

  for (const auto& stored : meta.networkShares) {
    if (stored.deviceId != deviceId) continue;
    // Going on from here would append a second record for the same device, since the stored ones
    // are all written back below.
    if (!shareIntact(inbounds, stored)) return fail("远端共享账号已变化，请重新连接此设备");
    return PreparedSelfHostedShare{std::move(doc), stored};
  }

  // The SSH port is no inbound, so it has to be added by hand to keep it from being handed out.
  std::set<int64_t> used = {server.sshPort};
  for (const json& in : inbounds) used.insert(jsonf::integer(jsonf::at(in, "port")));

  // Every router that shares through this server uses the same entry.
  size_t entry = inbounds.size();
  for (size_t i = 0; i < inbounds.size(); ++i) {
    if (shProtocol(inbounds[i]) == "vless" && shSupported(inbounds[i], "vless")) {
      entry = i;
      break;
    }
  }
  if (entry == inbounds.size()) {
    auto created = newEntryInbound(server, takeFreePort(used, kEntryPortFrom), deviceId);
    if (!created) return fail(created.error());
    inbounds.push_back(std::move(*created));
  }
  // This reference, and those taken from it below, point into the inbounds array. They are taken
  // after a new entry may have been appended and last used before the probe inbound is appended,
  // because growing the array can move its elements.
  json& entryInbound = inbounds[entry];
  const json& reality =
      jsonf::object(jsonf::at(jsonf::object(jsonf::at(entryInbound, "streamSettings")), "realitySettings"));

  SelfHostedNetworkShare share;
  share.deviceId = std::string(deviceId);
  share.deviceName = std::string(deviceName);
  share.uuid = std::string(shareUUID);
  share.probePort = takeFreePort(used, kProbePortFrom);
  const int64_t entryPort = jsonf::integer(jsonf::at(entryInbound, "port"));
  // A port outside 1 to 65535, such as 70000, becomes 0 and is refused by the check below.
  share.port = entryPort >= 1 && entryPort <= 65535 ? static_cast<int32_t>(entryPort) : 0;
  // A REALITY inbound holds the private key, while the connecting worker needs the public one, so
  // it is derived here for reused and new entries alike.
  share.publicKey = shPublicKey(jsonf::text(jsonf::at(reality, "privateKey")));
  share.shortId = jsonf::firstText(jsonf::at(reality, "shortIds"));
  share.sni = jsonf::firstText(jsonf::at(reality, "serverNames"));
  if (share.probePort == 0 || share.port == 0 || share.publicKey.empty() || share.sni.empty()) {
    return fail("共享入口配置不完整");
  }

  // operator[] creates a null for a missing key, so the type checks turn both missing and mistyped
  // members into an empty object or array before the push.
  json& settings = entryInbound["settings"];
  if (!settings.is_object()) settings = json::object();
  json& clients = settings["clients"];
  if (!clients.is_array()) clients = json::array();
  const std::string dev(deviceId);
  // The reverse tag is the outbound tag the probe rules route to and the one shareIntact looks
  // for; changing it in one place breaks the other two.
  clients.push_back({{"id", share.uuid},
                     {"email", "korb-share-device-" + dev},
                     {"flow", "xtls-rprx-vision"},
                     {"reverse", {{"tag", sharingOutboundTag(share)}}}});
  clients.push_back(
      {{"id", sharingProbeUUID(share)}, {"email", sharingProbeEmail(share)}, {"flow", "xtls-rprx-vision"}});

  // Listens on the server's loopback only; whatever enters goes into this
  // router's tunnel, towards its health endpoint.
  inbounds.push_back({{"tag", sharingProbeTag(share)},
                      {"listen", "127.0.0.1"},
                      {"port", share.probePort},
                      {"protocol", "dokodemo-door"},
                      {"settings", {{"address", sharingHealthDomain(share)}, {"port", 80}, {"network", "tcp"}}}});
  doc["inbounds"] = std::move(inbounds);

  ensureSharingBlock(doc);
  json routing = jsonf::object(jsonf::at(doc, "routing"));
  json rules = probeRules(share);
  // The existing rules follow the probe rules in their old order; placed first, a broad rule of
  // theirs could catch the probe traffic.
  for (const json& r : jsonf::list(jsonf::at(routing, "rules"))) rules.push_back(r);
  routing["rules"] = std::move(rules);
  doc["routing"] = std::move(routing);

  json shares = json::array();
  for (const auto& s : meta.networkShares) shares.push_back(shareJSON(s));
  shares.push_back(shareJSON(share));
  json& korb = doc["korb"];
  if (!korb.is_object()) korb = json::object();
  korb["networkShares"] = std::move(shares);
  // Runs after the shares are stored, because it keeps that member while it rewrites the version,
  // TLS settings and links.
  shWriteMetadata(doc, server);
  return PreparedSelfHostedShare{std::move(doc), std::move(share)};
}

}  // namespace korb
