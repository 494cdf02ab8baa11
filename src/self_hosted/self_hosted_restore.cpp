// The server's file is the truth for accounts, ports, keys and TLS state;
// the management record and the stored record supply what Xray's accounts
// cannot hold (names, IDs, node IDs, egress devices, disabled flags,
// WireGuard client keys). Accounts added elsewhere become links with made-up
// names; inbounds this system cannot manage are counted and their ports
// reserved so new links keep off them.
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_fields.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_snapshot.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_tls.h"

namespace korb {

namespace {

using nlohmann::json;

constexpr std::string_view kProbeEmailPrefix = "korb-share-probeuser-";
const json kEmpty = json::object();

int32_t clampPort(int64_t port) {
  if (port > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (port < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(port);
}

const json& realityOf(const json& inbound) {
  return jsonf::object(jsonf::at(jsonf::object(jsonf::at(inbound, "streamSettings")), "realitySettings"));
}

SelfHostedLink candidateFrom(const SelfHostedRemoteLink& e) {
  SelfHostedLink l;
  l.egressDeviceId = e.egressDeviceId;
  l.egressDeviceName = e.egressDeviceName;
  l.name = e.name;
  l.uuid = e.uuid;
  l.protocol = e.protocol;
  l.port = clampPort(e.port);
  l.remoteId = e.remoteId;
  l.inboundTag = e.inboundTag;
  l.username = e.username;
  l.clientAddress = e.clientAddress;
  l.clientPrivateKey = e.clientPrivateKey;
  l.clientPublicKey = e.clientPublicKey;
  l.disabled = e.enabled.has_value() && !*e.enabled;
  return l;
}

// The server reports a TLS mode: its settings replace the record's, and the
// pair Xray reads is the one the certificate script publishes.
void restoreTLS(SelfHostedServer& r, const SelfHostedSnapshot& snap, const SelfHostedRemoteMetadata& meta) {
  auto metaTLS = [&](const char* key) {
    auto it = meta.tls.find(key);
    return it == meta.tls.end() ? std::string() : it->second;
  };
  if (snap.tlsMode.empty() && metaTLS("mode").empty()) return;
  r.tlsMode = !snap.tlsMode.empty() ? snap.tlsMode : metaTLS("mode");
  r.tlsName = !snap.tlsName.empty() ? snap.tlsName : metaTLS("name");
  r.tlsFingerprint = !snap.tlsFingerprint.empty() ? snap.tlsFingerprint : metaTLS("fingerprint");
  r.tlsEmail = metaTLS("email");
  r.tlsSource = "remote";
  r.tlsCertPem.clear();
  r.tlsKeyPem.clear();
  r.tlsCertFile = std::string(kSelfHostedCertFile);
  r.tlsKeyFile = std::string(kSelfHostedKeyFile);
}

// Links by the credential an account must carry to match them, in their
// order: only those can match (shMatches compares it), so each account looks
// at a few links, not at every one of a thousand.
using CredentialIndex = std::unordered_map<std::string_view, std::vector<const SelfHostedLink*>>;

template <class Links>
CredentialIndex byCredential(const Links& links) {
  CredentialIndex index;
  for (const SelfHostedLink& l : links) {
    const bool wireguard = normalizeSelfHostedProtocol(l.protocol) == "wireguard";
    index[wireguard ? l.clientPublicKey : l.uuid].push_back(&l);
  }
  return index;
}

const std::vector<const SelfHostedLink*>& sameCredential(const CredentialIndex& index, const std::string& credential) {
  static const std::vector<const SelfHostedLink*> kNone;
  auto it = index.find(credential);
  return it == index.end() ? kNone : it->second;
}

// The tunnels and probes of network sharing are no links.
bool sharingAccount(const json& account) {
  const json& reverse = jsonf::at(account, "reverse");
  if (reverse.is_object() && !reverse.empty()) return true;
  const std::string email = jsonf::text(jsonf::at(account, "email"));
  return email.size() > 20 && email.starts_with(kProbeEmailPrefix);
}

// Which stored links the accounts of a file stand for: each is claimed by
// the first account, in file order, whose first matching stored link it is.
// Those accounts are the router's own, and outlast the bound on accounts.
class StoredClaims {
 public:
  StoredClaims(const SelfHostedServer& stored, const CredentialIndex& index) : stored_(stored), index_(index) {}

  bool claim(const json& in, const json& account, const std::string& credential) {
    for (const SelfHostedLink* l : sameCredential(index_, credential)) {
      if (shMatches(stored_, *l, in, account)) return claimed_.insert(l).second;
    }
    return false;
  }

 private:
  const SelfHostedServer& stored_;
  const CredentialIndex& index_;
  std::set<const SelfHostedLink*> claimed_;
};

class Rebuild {
 public:
  Rebuild(const SelfHostedServer& stored, SelfHostedServer& r, std::vector<SelfHostedLink> candidates)
      : stored_(stored),
        r_(r),
        candidates_(std::move(candidates)),
        candidatesByKey_(byCredential(candidates_)),
        storedByKey_(byCredential(stored_.links)),
        claims_(stored_, storedByKey_) {}

  // Leaves room under the bound for every account of the inbounds that a
  // stored link stands for, wherever in the file it is: the accounts new to
  // the router fill what is left, in file order. Taking the first ones in
  // file order alone would let anyone who writes the server's file (another
  // router sharing it) push this router's own accounts out, and bring them
  // back later under new IDs without their nodes.
  void reserveKnown(const json& inbounds) {
    if (stored_.links.empty()) return;
    StoredClaims claims(stored_, storedByKey_);
    size_t known = 0;
    for (const json& element : inbounds) {
      const json& in = element.is_object() ? element : kEmpty;
      const int64_t port = jsonf::integer(jsonf::at(in, "port"));
      const std::string id = shProtocol(in);
      if (id.empty() || port < 1 || port > 65535) continue;
      json holder;
      for (const json& a : shAccounts(in, id, holder)) {
        const json& account = a.is_object() ? a : kEmpty;
        if (sharingAccount(account)) continue;
        const std::string credential = shCredential(account, id);
        if (!credential.empty() && claims.claim(in, account, credential)) ++known;
      }
    }
    newRoom_ = known < kSelfHostedMaxAccounts ? kSelfHostedMaxAccounts - known : 0;
  }

  // Accounts not taken because of the bound.
  int64_t beyondBound() const { return beyondBound_; }

  void inbound(const json& in) {
    const int64_t port = jsonf::integer(jsonf::at(in, "port"));
    const std::string id = shProtocol(in);
    if (id.empty() || port < 1 || port > 65535) {
      ++r_.unsupportedInbounds;
      if (port > 0) r_.reservedPorts.push_back(clampPort(port));
      return;
    }
    auto row = findSelfHostedProtocol(id);
    std::map<std::string, std::string> conn;
    bool unavailable = !shSupported(in, id);
    if (id == "vless") {
      const json& reality = realityOf(in);
      const std::string priv = jsonf::text(jsonf::at(reality, "privateKey"));
      const std::string pub = shPublicKey(priv);
      conn["sni"] = jsonf::firstText(jsonf::at(reality, "serverNames"));
      conn["shortId"] = jsonf::firstText(jsonf::at(reality, "shortIds"));
      conn["publicKey"] = pub;
      if (pub.empty() || conn["sni"].empty()) unavailable = true;
      // The first VLESS-REALITY inbound with a key decides the server's
      // keys; one without a key is overridden by the next.
      if (r_.realityPrivateKey.empty()) {
        r_.realityPrivateKey = priv;
        r_.realityPublicKey = pub;
        r_.shortId = conn["shortId"];
        r_.sni = conn["sni"];
        r_.xrayPort = static_cast<int32_t>(port);
      }
    } else if (id == "wireguard") {
      conn["publicKey"] = shPublicKey(jsonf::text(jsonf::at(jsonf::object(jsonf::at(in, "settings")), "secretKey")));
      if (conn["publicKey"].empty()) unavailable = true;
    }
    if (row && row->tls) {
      const std::string serverName = jsonf::text(jsonf::at(
          jsonf::object(jsonf::at(jsonf::object(jsonf::at(in, "streamSettings")), "tlsSettings")), "serverName"));
      conn["tlsName"] = serverName.empty() ? selfHostedTLSName(r_) : serverName;
      conn["tlsMode"] = selfHostedTLSMode(r_);
      conn["tlsFingerprint"] = r_.tlsFingerprint;
    }
    if (unavailable) {
      ++r_.unsupportedInbounds;
      r_.reservedPorts.push_back(static_cast<int32_t>(port));
    }
    json holder;
    const json& accounts = shAccounts(in, id, holder);
    int64_t j = 0;
    for (const json& account : accounts) {
      ++j;
      this->account(in, id, static_cast<int32_t>(port), j, conn, unavailable, account.is_object() ? account : json());
    }
  }

 private:
  void account(const json& in, const std::string& id, int32_t port, int64_t j,
               const std::map<std::string, std::string>& conn, bool unavailable, const json& account) {
    if (sharingAccount(account)) return;
    const std::string credential = shCredential(account, id);
    if (credential.empty()) {
      ++r_.unsupportedInbounds;
      return;
    }
    if (!claims_.claim(in, account, credential)) {
      if (newTaken_ >= newRoom_) {
        ++r_.unsupportedInbounds;
        ++beyondBound_;
        return;
      }
      ++newTaken_;
    }
    const std::string email = jsonf::text(jsonf::at(account, "email"));
    const std::string tag = jsonf::text(jsonf::at(in, "tag"));
    SelfHostedLink l;
    l.protocol = id;
    l.port = port;
    l.uuid = credential;
    l.inboundTag = tag;
    l.connection = conn;
    l.shareUnavailable = unavailable;
    const json& user = jsonf::at(account, "user");
    l.username = user.is_string() ? user.get<std::string>() : "korb";
    l.clientAddress = "10.66.0.2";

    for (const SelfHostedLink* found : sameCredential(candidatesByKey_, credential)) {
      const SelfHostedLink& c = *found;
      if (!shMatches(stored_, c, in, account)) continue;
      l.name = c.name;
      l.egressDeviceId = c.egressDeviceId;
      l.egressDeviceName = c.egressDeviceName;
      l.disabled = c.disabled;
      l.remoteId = shRemoteID(c);
      l.clientPrivateKey = c.clientPrivateKey;
      if (id == "wireguard") l.uuid = c.uuid;
      break;
    }
    if (l.name.empty()) l.name = email;
    if (l.name.empty() || l.name.starts_with("korb-") || l.name.starts_with("ipk-")) {
      auto row = findSelfHostedProtocol(id);
      l.name = strf("%s · %d · %d", row ? std::string(row->label) : id, port, j);
    }
    if (l.remoteId.empty())
      l.remoteId = id == "wireguard" ? shHash(strf("%s|%d|%s", tag, port, credential)) : credential;
    // Two accounts with one key (the same password on two inbounds) stay
    // two links.
    if (used_.contains(l.remoteId)) l.remoteId = shHash(strf("%s|%d|%s|%s", tag, port, credential, l.username));
    used_.insert(l.remoteId);

    if (id == "wireguard") {
      l.clientPublicKey = credential;
      const std::string address = jsonf::firstText(jsonf::at(account, "allowedIPs"));
      l.clientAddress = address.substr(0, address.find('/'));
      if (shPublicKey(l.clientPrivateKey) != shNormalizeKey(credential)) l.clientPrivateKey.clear();
      if (l.uuid == credential) l.uuid = l.remoteId;
    }
    if (id == "vless" && jsonf::at(account, "flow") != json("xtls-rprx-vision")) l.shareUnavailable = true;
    if ((id == "vmess" || id == "vmess-tls") && jsonf::integer(jsonf::at(account, "alterId")) != 0)
      l.shareUnavailable = true;

    for (const SelfHostedLink* found : sameCredential(storedByKey_, credential)) {
      const SelfHostedLink& s = *found;
      if (!shMatches(stored_, s, in, account)) continue;
      l.id = s.id;
      l.nodeId = s.nodeId;
      l.createdAt = s.createdAt;
      break;
    }
    if (l.id == 0) l.id = r_.nextLinkId++;
    r_.links.push_back(std::move(l));
  }

  const SelfHostedServer& stored_;
  SelfHostedServer& r_;
  std::vector<SelfHostedLink> candidates_;
  CredentialIndex candidatesByKey_;
  CredentialIndex storedByKey_;
  StoredClaims claims_;
  std::set<std::string> used_;
  size_t newRoom_ = kSelfHostedMaxAccounts;
  size_t newTaken_ = 0;
  int64_t beyondBound_ = 0;
};

}  // namespace

Result<SelfHostedServer> SelfHostedSnapshot::restore(const SelfHostedServer& stored) const {
  SelfHostedServer r = stored;
  r.links = NullableList<SelfHostedLink>(std::vector<SelfHostedLink>{});
  r.networkShares.clear();
  r.unsupportedInbounds = 0;
  r.reservedPorts.clear();
  r.realityPrivateKey.clear();
  r.realityPublicKey.clear();
  r.shortId.clear();
  r.remoteDetected = state != "missing";
  r.status = selfHostedStatusForSnapshot(state);
  if (state == "missing") return r;

  SelfHostedRemoteMetadata meta;
  if (config.is_object() && config.contains("korb")) {
    auto decoded = decodeSelfHostedRemoteMetadata(config.at("korb"));
    if (!decoded) return fail(decoded.error());
    meta = std::move(*decoded);
  }
  restoreTLS(r, *this, meta);
  r.networkShares = meta.networkShares;

  std::vector<SelfHostedLink> candidates;
  candidates.reserve(meta.links.size() + stored.links.size());
  for (const auto& e : meta.links) candidates.push_back(candidateFrom(e));
  candidates.insert(candidates.end(), stored.links.begin(), stored.links.end());

  if (r.nextLinkId < 1) r.nextLinkId = 1;
  for (const auto& l : stored.links) {
    if (l.id >= r.nextLinkId) r.nextLinkId = l.id + 1;
  }

  Rebuild rebuild(stored, r, std::move(candidates));
  rebuild.reserveKnown(jsonf::list(jsonf::at(config, "inbounds")));
  for (const json& in : jsonf::list(jsonf::at(config, "inbounds")))
    rebuild.inbound(in.is_object() ? in : json::object());
  if (rebuild.beyondBound() > 0) {
    KLOG("[自建节点 #%d] ⚠ 服务器上的账号超过 %d 个，其余 %d 个未导入，计为不支持", r.id,
         static_cast<int64_t>(kSelfHostedMaxAccounts), rebuild.beyondBound());
  }
  return r;
}

long selfHostedKeyInbound(const nlohmann::json& config) {
  const json& inbounds = jsonf::list(jsonf::at(config, "inbounds"));
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const json& in = inbounds[i];
    const int64_t port = jsonf::integer(jsonf::at(in, "port"));
    if (shProtocol(in) != "vless" || port < 1 || port > 65535) continue;
    if (!jsonf::text(jsonf::at(realityOf(in), "privateKey")).empty()) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace korb
