/*
 * Adds a link's account to a server's Xray configuration, or takes the accounts of several links
 * out, and returns the edited copy. Adding first builds a configuration for that link alone and
 * takes the matching inbound from it, so new accounts have the form the normal builder gives them.
 * Both edits work on the inbound list, put it back, and write the metadata last; neither changes
 * the configuration or server record passed in.
 */
#include "self_hosted/self_hosted_account_edits.h"

#include "base/json_fields.h"
#include "base/random.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_sharing_routes.h"
#include "self_hosted/self_hosted_snapshot.h"
#include "self_hosted/self_hosted_xray_config.h"

namespace korb {

namespace {

using nlohmann::json;

// Protocol and port must both agree: inbounds of different protocols on one port number count as
// different.
bool onPort(const json& inbound, const std::string& protocol, int64_t port) {
  return shProtocol(inbound) == protocol && jsonf::integer(jsonf::at(inbound, "port")) == port;
}

// The inbound of the link as the server-side configuration would write it
// for a server holding only this link.
Result<json> templateInbound(const SelfHostedServer& server, const SelfHostedLink& link, const std::string& protocol,
                             int64_t port, const Clock& clock) {
  SelfHostedServer one = server;
  one.links = {link};
  // The vless inbound has to come out on the link's own port, or the search by port below would
  // not find it.
  if (protocol == "vless") one.xrayPort = link.port;
  // A record without REALITY keys gets a fresh set in this copy only; the caller sees them solely
  // through the inbound returned. The WireGuard generator serves because both use X25519 key
  // pairs.
  if (one.realityPrivateKey.empty()) {
    auto keys = generateSelfHostedWireGuardKeys();
    if (!keys) return fail(keys.error());
    auto shortId = randomSelfHostedHex(8);
    if (!shortId) return fail(shortId.error());
    one.realityPrivateKey = shNormalizeKey(keys->privateKey);
    one.realityPublicKey = shNormalizeKey(keys->publicKey);
    one.shortId = *shortId;
  }
  auto text = buildSelfHostedXrayConfig(one, clock);
  if (!text) return fail(text.error());
  auto built = jsonf::parse(*text);
  if (!built) return fail(built.error());
  for (const json& in : jsonf::list(jsonf::at(*built, "inbounds"))) {
    if (onPort(in, protocol, port)) return in;
  }
  return fail("无法创建节点配置");
}

}  // namespace

Result<json> addSelfHostedRemoteLink(const json& config, const SelfHostedServer& server, const SelfHostedLink& link,
                                     const Clock& clock) {
  json out = config;
  if (!out.is_object()) out = json::object();
  json inbounds = jsonf::list(jsonf::at(out, "inbounds"));
  const std::string protocol = normalizeSelfHostedProtocol(link.protocol);
  const int64_t port = link.port;
  auto fresh = templateInbound(server, link, protocol, port, clock);
  if (!fresh) return fail(fresh.error());

  std::vector<size_t> same;
  // Counts the inbounds the link could join: none means the built one is added whole, one means
  // its account is merged in, and several are refused because the choice would be ambiguous.
  for (size_t i = 0; i < inbounds.size(); ++i) {
    if (onPort(inbounds[i], protocol, port)) same.push_back(i);
  }
  if (same.size() > 1) return fail("该端口有多个同协议监听，请先整理远端配置");
  if (same.size() == 1) {
    json& target = inbounds[same[0]];
    if (!shSupported(target, protocol)) return fail("该端口的自定义传输配置暂不支持添加账号，请选择新端口");
    json accounts = shAccounts(target, protocol);
    for (const json& a : accounts) {
      // Only the separate inbounds list is in work so far, so out is still the configuration as it
      // came in.
      if (shMatches(server, link, target, a)) return out;
    }
    if (!target.contains("settings") || !target["settings"].is_object()) target["settings"] = json::object();
    json& settings = target["settings"];
    if (protocol == "wireguard") {
      const std::string mine = shAddress(link) + "/32";
      for (const json& peer : accounts) {
        for (const json& ip : jsonf::list(jsonf::at(peer, "allowedIPs"))) {
          if (jsonf::text(ip) == mine) return fail("WireGuard 客户端地址冲突");
        }
      }
    }
    // A Shadowsocks inbound with one password directly in its settings is turned into list form:
    // that password and method become the first account, and the new one follows it.
    if (protocol == "ss" && settings.contains("password") && !settings["password"].is_null()) {
      accounts = json::array({{{"password", settings["password"]}, {"method", jsonf::at(settings, "method")}}});
      settings.erase("password");
    }
    for (const json& a : shAccounts(*fresh, protocol)) accounts.push_back(a);
    settings[std::string(shAccountField(protocol))] = std::move(accounts);
    settings.erase("users");
  } else {
    inbounds.push_back(std::move(*fresh));
  }
  // Goes back before the next two calls, which work on out itself and need to find the new account
  // there.
  out["inbounds"] = std::move(inbounds);
  if (auto st = synchronizeSelfHostedSharingRoutes(out, server); !st) return fail(st.error());
  shWriteMetadata(out, server);
  return out;
}

json deleteSelfHostedRemoteLinks(const json& config, const SelfHostedServer& server,
                                 const std::vector<SelfHostedLink>& links) {
  json out = config.is_object() ? config : json::object();

  json routing = jsonf::object(jsonf::at(out, "routing"));
  json rules = json::array();
  for (const json& r : jsonf::list(jsonf::at(routing, "rules"))) {
    const std::string tag = jsonf::text(jsonf::at(r, "ruleTag"));
    bool drop = false;
    // The whole tag is compared, so a link with uuid "ab12" removes only rules tagged
    // "korb-sharing-link-ab12".
    for (const SelfHostedLink& l : links) drop = drop || tag == "korb-sharing-link-" + l.uuid;
    if (!drop) rules.push_back(r);
  }
  routing["rules"] = std::move(rules);
  out["routing"] = std::move(routing);

  // Taken before any inbound is dropped: the loop compares this position with i, which counts in
  // the unfiltered list.
  const long keyInbound = selfHostedKeyInbound(out);
  json kept = json::array();
  const json& inbounds = jsonf::list(jsonf::at(out, "inbounds"));
  for (size_t i = 0; i < inbounds.size(); ++i) {
    json in = inbounds[i].is_object() ? inbounds[i] : json::object();
    const std::string protocol = shProtocol(in);
    json accounts = json::array();
    bool removed = false;
    for (const json& a : shAccounts(in, protocol)) {
      bool match = false;
      for (const SelfHostedLink& l : links) match = match || shMatches(server, l, in, a);
      if (match) {
        removed = true;
      } else {
        accounts.push_back(a);
      }
    }
    // An inbound that loses nothing is kept as it is, even if it has no accounts at all.
    if (!removed) {
      kept.push_back(std::move(in));
      continue;
    }
    // With two accounts and one deleted, the inbound stays with the other; with its only account
    // deleted it goes, unless it is the key inbound, which is kept with an empty list.
    if (accounts.empty() && static_cast<long>(i) != keyInbound) continue;
    json& settings = in["settings"];
    if (!settings.is_object()) settings = json::object();
    settings[std::string(shAccountField(protocol))] = std::move(accounts);
    settings.erase("users");
    // The list just written holds all remaining accounts; a password left at this level could keep
    // a deleted one in place.
    if (protocol == "ss") settings.erase("password");
    kept.push_back(std::move(in));
  }
  out["inbounds"] = std::move(kept);

  // The metadata is written from a copy without the deleted links, matched by remote ID, so the
  // caller's record may still list them.
  SelfHostedServer remaining = server;
  std::erase_if(remaining.links, [&](const SelfHostedLink& l) {
    for (const SelfHostedLink& d : links) {
      if (shRemoteID(l) == shRemoteID(d)) return true;
    }
    return false;
  });
  shWriteMetadata(out, remaining);
  return out;
}

}  // namespace korb
