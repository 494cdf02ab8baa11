/*
 * Builds the routing rules that send the users of links with an egress device to that device's
 * outbound, or to the blocking outbound while the link is disabled, and puts them into a server
 * configuration in place. The entry point sorts the existing rules into kept and dropped ones, has
 * linkRoute make one rule for each such link, and writes the routing back only when a rule was
 * made or dropped. linkRoute also sets account e-mails in the inbounds it is given, so the
 * inbounds and the rules must be used together.
 */
#include "self_hosted/self_hosted_sharing_routes.h"

#include <set>
#include <string>

#include "base/json_fields.h"
#include "network_sharing/network_sharing_service.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_network_share.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"

namespace korb {

namespace {

using nlohmann::json;

constexpr std::string_view kLinkRoutePrefix = "korb-sharing-link-";

// The account array of an inbound as it is stored, for changes in place.
json* accountArray(json& inbound, std::string_view protocolId) {
  if (!inbound.is_object()) return nullptr;
  auto settings = inbound.find("settings");
  if (settings == inbound.end() || !settings->is_object()) return nullptr;
  // The protocol's own field is tried before "users", so when an inbound holds both arrays only
  // the first is returned. The pointer leads into the document itself, which lets linkRoute edit
  // accounts without writing them back.
  for (std::string_view key : {shAccountField(protocolId), std::string_view("users")}) {
    auto list = settings->find(key);
    if (list != settings->end() && list->is_array()) return &*list;
  }
  return nullptr;
}

Result<json> linkRoute(json& inbounds, const SelfHostedServer& server, const SelfHostedLink& l) {
  if (!validSharingDeviceID(l.egressDeviceId)) return fail("无效的共享设备标识");
  const std::string id = normalizeSelfHostedProtocol(l.protocol);
  const int64_t port = selfHostedLinkPort(server, l);
  json* found = nullptr;
  int matches = 0;
  for (json& in : inbounds) {
    if (shProtocol(in) != id || jsonf::integer(jsonf::at(in, "port")) != port) continue;
    if (!l.inboundTag.empty() && jsonf::text(jsonf::at(in, "tag")) != l.inboundTag) continue;
    // Matches are counted rather than stopping at the first. A link without an inbound tag whose
    // protocol and port fit two inbounds ends with 2 and fails, instead of being bound to
    // whichever came last.
    found = &in;
    ++matches;
  }
  if (matches != 1) return fail("共享链接监听不存在或不唯一");

  json route = {{"type", "field"},
                {"ruleTag", std::string(kLinkRoutePrefix) + l.uuid},
                {"outboundTag", l.disabled ? "korb-sharing-block" : "korb-share-out-" + l.egressDeviceId}};
  if (id == "vless") {
    const std::string email = "korb-" + l.uuid;
    bool matched = false;
    if (json* accounts = accountArray(*found, id)) {
      for (json& account : *accounts) {
        if (!account.is_object() || !shMatches(server, l, *found, account)) continue;
        // There is no break: each account that matches gets the same e-mail, the value the rule's
        // "user" list selects on.
        account["email"] = email;
        matched = true;
      }
    }
    if (!matched) return fail("共享链接账号不存在");
    route["user"] = json::array({email});
    return route;
  }
  // A rule by inbound tag catches the whole inbound, so a second account there would leave through
  // this link's exit too.
  if (shAccounts(*found, id).size() != 1) return fail("此协议的共享链接必须使用独立端口");
  const std::string tag = jsonf::text(jsonf::at(*found, "tag"));
  if (tag.empty()) return fail("共享监听缺少标识");
  route["inboundTag"] = json::array({tag});
  return route;
}

}  // namespace

Status synchronizeSelfHostedSharingRoutes(json& config, const SelfHostedServer& server) {
  if (!config.is_object()) return fail("共享链接监听不存在或不唯一");
  // The block route of a disabled link that lends no exit is not this
  // function's to drop: without it the link would serve again.
  std::set<std::string> keptRoutes;
  for (const auto& l : server.links) {
    if (l.disabled && l.egressDeviceId.empty()) keptRoutes.insert(std::string(kLinkRoutePrefix) + l.uuid);
  }
  json routing = jsonf::object(jsonf::at(config, "routing"));
  json kept = json::array();
  bool dropped = false;
  for (const json& rule : jsonf::list(jsonf::at(routing, "rules"))) {
    const json& tag = jsonf::at(rule, "ruleTag");
    if (tag.is_string() && tag.get<std::string>().starts_with(kLinkRoutePrefix) &&
        !keptRoutes.contains(tag.get<std::string>())) {
      dropped = true;
      continue;
    }
    kept.push_back(rule);
  }

  json routes = json::array();
  auto inbounds = config.find("inbounds");
  for (const auto& l : server.links) {
    if (l.egressDeviceId.empty()) continue;
    if (inbounds == config.end() || !inbounds->is_array()) return fail("共享链接监听不存在或不唯一");
    auto route = linkRoute(*inbounds, server, l);
    if (!route) return fail(route.error());
    routes.push_back(std::move(*route));
  }
  // A dropped rule alone is reason to go on: when the last shared link is gone, routes is empty
  // but the old rule must still be removed.
  if (routes.empty() && !dropped) return {};

  ensureSharingBlock(config);
  // Xray uses the first rule that matches, so the link routes go ahead of the kept ones; a general
  // rule before them would take the links' traffic.
  for (json& rule : kept) routes.push_back(std::move(rule));
  routing["rules"] = std::move(routes);
  config["routing"] = std::move(routing);
  return {};
}

}  // namespace korb
