/*
 * Converts the management record kept under "korb" in the server's configuration to and from the
 * local structures. Writing goes from a stored link through shMetadataLink and shMetadataLinkJSON
 * into the configuration; reading goes through readMetadata and its helpers, which stop at the
 * first member of a wrong type. The two directions name their keys separately, so a new field has
 * to be added to both.
 */
#include "self_hosted/self_hosted_metadata.h"

#include "base/json_fields.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_snapshot.h"

namespace korb {

namespace {

constexpr const char* kUnsupportedVersion = "远端管理信息版本不支持，请升级客户端";

// A number as another router wrote it: the file passed through a generic
// reader may hold 1 as 1.0, which is still the integer 1.
Status readWholeNumber(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = jsonf::member(obj, key);
  if (v && v->is_number_float()) {
    const double d = v->get<double>();
    // The range is tested before the cast because converting a double outside int64 is undefined,
    // and the negated form also catches NaN. 1.0 passes as 1, while 1.5 casts to 1, differs from
    // it and is refused.
    if (!(d > -9.2e18 && d < 9.2e18) || d != static_cast<double>(static_cast<int64_t>(d))) {
      return fail(jsonf::typeError(*v, key, "int"));
    }
    out = static_cast<int64_t>(d);
    return {};
  }
  return jsonf::read(obj, key, out, key);
}

Status readTextMap(const nlohmann::json& v, std::map<std::string, std::string>& out, std::string_view where) {
  if (!v.is_object()) return fail(jsonf::typeError(v, where, "object"));
  for (const auto& [k, item] : v.items()) {
    // A null entry leaves its key out of the map instead of storing an empty text.
    if (item.is_null()) continue;
    if (auto st = jsonf::asString(item, out[k], where); !st) return st;
  }
  return {};
}

Status readLink(const nlohmann::json& v, SelfHostedRemoteLink& l) {
  // A null entry is accepted with its default values and still takes a place in the list, because
  // the caller has already appended it.
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(jsonf::typeError(v, "links", "object"));
  struct Text {
    const char* key;
    std::string SelfHostedRemoteLink::*field;
  };
  static const Text texts[] = {
      {"egressDeviceId", &SelfHostedRemoteLink::egressDeviceId},
      {"egressDeviceName", &SelfHostedRemoteLink::egressDeviceName},
      {"name", &SelfHostedRemoteLink::name},
      {"uuid", &SelfHostedRemoteLink::uuid},
      {"protocol", &SelfHostedRemoteLink::protocol},
      {"remoteId", &SelfHostedRemoteLink::remoteId},
      {"inboundTag", &SelfHostedRemoteLink::inboundTag},
      {"username", &SelfHostedRemoteLink::username},
      {"clientAddress", &SelfHostedRemoteLink::clientAddress},
      {"clientPrivateKey", &SelfHostedRemoteLink::clientPrivateKey},
      {"clientPublicKey", &SelfHostedRemoteLink::clientPublicKey},
  };
  for (const auto& t : texts) {
    if (auto st = jsonf::read(v, t.key, l.*t.field, t.key); !st) return st;
  }
  if (auto st = readWholeNumber(v, "port", l.port); !st) return st;
  if (auto st = jsonf::read(v, "shareUnavailable", l.shareUnavailable, "shareUnavailable"); !st) return st;
  // An absent or null member leaves the optional unset, which stays distinct from an explicit
  // false.
  if (const nlohmann::json* e = jsonf::member(v, "enabled"); e && !e->is_null()) {
    bool enabled = false;
    if (auto st = jsonf::asBool(*e, enabled, "enabled"); !st) return st;
    l.enabled = enabled;
  }
  if (const nlohmann::json* c = jsonf::member(v, "connection"); c && !c->is_null()) {
    // Read into a local map first, so the link's connection is set only when every entry was
    // valid. An empty object gives a present but empty map, unlike null.
    std::map<std::string, std::string> connection;
    if (auto st = readTextMap(*c, connection, "connection"); !st) return st;
    l.connection = std::move(connection);
  }
  return {};
}

Status readMetadata(const nlohmann::json& v, SelfHostedRemoteMetadata& m) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(jsonf::typeError(v, "korb", "object"));
  if (auto st = readWholeNumber(v, "version", m.version); !st) return st;
  if (const nlohmann::json* tls = jsonf::member(v, "tls"); tls && !tls->is_null()) {
    if (auto st = readTextMap(*tls, m.tls, "tls"); !st) return st;
  }
  if (const nlohmann::json* links = jsonf::member(v, "links"); links && !links->is_null()) {
    if (!links->is_array()) return fail(jsonf::typeError(*links, "links", "array"));
    // A record this system wrote holds no more entries than the server has
    // links.
    for (const auto& e : *links) {
      // Entries past the limit are dropped without an error, which bounds the memory a remote file
      // can claim.
      if (m.links.size() >= kSelfHostedMaxAccounts) break;
      if (auto st = readLink(e, m.links.emplace_back()); !st) return st;
    }
  }
  if (const nlohmann::json* shares = jsonf::member(v, "networkShares"); shares && !shares->is_null()) {
    if (!shares->is_array()) return fail(jsonf::typeError(*shares, "networkShares", "array"));
    // Each share holds accounts of its own on the server.
    for (const auto& e : *shares) {
      if (m.networkShares.size() >= kSelfHostedMaxAccounts) break;
      SelfHostedNetworkShare share;
      if (!e.is_null()) {
        if (auto st = fromJson(e, share, "networkShares"); !st) return st;
      }
      m.networkShares.push_back(std::move(share));
    }
  }
  return {};
}

}  // namespace

// Resolves a stored link into the values the remote record carries: the protocol is normalised,
// and port, remote id, user name and address come from the helpers instead of the raw fields. The
// stored flag says disabled and the remote one enabled, so it is inverted.
SelfHostedRemoteLink shMetadataLink(const SelfHostedServer& s, const SelfHostedLink& l) {
  SelfHostedRemoteLink e;
  e.egressDeviceId = l.egressDeviceId;
  e.egressDeviceName = l.egressDeviceName;
  e.enabled = !l.disabled;
  e.name = l.name;
  e.uuid = l.uuid;
  e.protocol = normalizeSelfHostedProtocol(l.protocol);
  e.port = selfHostedLinkPort(s, l);
  e.remoteId = shRemoteID(l);
  e.inboundTag = l.inboundTag;
  e.username = shUsername(l);
  e.clientAddress = shAddress(l);
  e.clientPrivateKey = l.clientPrivateKey;
  e.clientPublicKey = l.clientPublicKey;
  // An empty map stays unset here and is therefore written as null, not as an empty object.
  if (!l.connection.empty()) e.connection = l.connection;
  e.shareUnavailable = l.shareUnavailable;
  return e;
}

nlohmann::json shMetadataLinkJSON(const SelfHostedRemoteLink& l) {
  // The two egress members and "enabled" are left out when they have no value; the others are
  // written even when empty.
  nlohmann::json j = nlohmann::json::object();
  if (!l.egressDeviceId.empty()) j["egressDeviceId"] = l.egressDeviceId;
  if (!l.egressDeviceName.empty()) j["egressDeviceName"] = l.egressDeviceName;
  if (l.enabled) j["enabled"] = *l.enabled;
  j["name"] = l.name;
  j["uuid"] = l.uuid;
  j["protocol"] = l.protocol;
  j["port"] = l.port;
  j["remoteId"] = l.remoteId;
  j["inboundTag"] = l.inboundTag;
  j["username"] = l.username;
  j["clientAddress"] = l.clientAddress;
  j["clientPrivateKey"] = l.clientPrivateKey;
  j["clientPublicKey"] = l.clientPublicKey;
  j["connection"] = l.connection ? nlohmann::json(*l.connection) : nlohmann::json();
  j["shareUnavailable"] = l.shareUnavailable;
  return j;
}

void shWriteMetadata(nlohmann::json& config, const SelfHostedServer& s) {
  nlohmann::json links = nlohmann::json::array();
  for (const auto& l : s.links) links.push_back(shMetadataLinkJSON(shMetadataLink(s, l)));
  // Indexing creates the member as null when it is absent, and the next line turns that, or any
  // other non-object, into an object. An existing object is kept, so members not assigned below,
  // such as "networkShares", survive the rewrite.
  nlohmann::json& korb = config["korb"];
  if (!korb.is_object()) korb = nlohmann::json::object();
  korb["version"] = kSelfHostedMetadataVersion;
  korb["tls"] = {{"name", selfHostedTLSName(s)},
                 {"mode", selfHostedTLSMode(s)},
                 {"email", s.tlsEmail},
                 {"fingerprint", s.tlsFingerprint}};
  korb["links"] = std::move(links);
}

Result<SelfHostedRemoteMetadata> decodeSelfHostedRemoteMetadata(const nlohmann::json& value) {
  SelfHostedRemoteMetadata m;
  // A malformed member and a different version end in the same message; the detail of the read
  // error is not passed on. The half-filled structure is discarded with the failure.
  if (!readMetadata(value, m) || m.version != kSelfHostedMetadataVersion) return fail(kUnsupportedVersion);
  return m;
}

}  // namespace korb
