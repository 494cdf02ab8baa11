/*
 * Recognises an Xray inbound as one of the managed protocols and finds the accounts inside it.
 * shProtocol derives an id from the inbound's protocol and security members, and that id then
 * steers the other lookups: the settings key of the account list, the credential member of an
 * account and the accepted transport. shMatches joins these lookups to tie a stored link to one
 * account of one inbound. No state is kept between calls, and references handed back may point
 * into the JSON passed in, which has to outlive them.
 */
#include "self_hosted/self_hosted_inbounds.h"

#include "base/json_fields.h"
#include "base/sha256.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"

namespace korb {

namespace {

const nlohmann::json& settingsOf(const nlohmann::json& inbound) {
  return jsonf::object(jsonf::at(inbound, "settings"));
}
const nlohmann::json& streamOf(const nlohmann::json& inbound) {
  return jsonf::object(jsonf::at(inbound, "streamSettings"));
}

}  // namespace

std::string_view shAccountField(std::string_view id) {
  if (id == "http" || id == "https" || id == "socks5") return "accounts";
  if (id == "wireguard") return "peers";
  return "clients";
}

std::string shCredential(const nlohmann::json& account, std::string_view id) {
  // This default serves the VLESS and VMess ids; an id matches at most one of the overrides below.
  std::string_view key = "id";
  if (id == "ss" || id == "trojan") key = "password";
  if (id == "http" || id == "https" || id == "socks5") key = "pass";
  if (id == "hysteria2") key = "auth";
  if (id == "wireguard") key = "publicKey";
  return jsonf::text(jsonf::at(account, key));
}

std::string shProtocol(const nlohmann::json& inbound) {
  const std::string protocol = jsonf::text(jsonf::at(inbound, "protocol"));
  const std::string security = jsonf::text(jsonf::at(streamOf(inbound), "security"));
  if (protocol == "vless") {
    if (security == "reality") return "vless";
    if (security == "tls") return "vless-tls";
    // VLESS with neither REALITY nor TLS has no managed id, so the inbound is treated as unknown.
    return "";
  }
  if (protocol == "vmess") return security == "tls" ? "vmess-tls" : "vmess";
  if (protocol == "trojan") return "trojan";
  if (protocol == "shadowsocks") return "ss";
  if (protocol == "socks") return "socks5";
  if (protocol == "http") return security == "tls" ? "https" : "http";
  if (protocol == "hysteria") return "hysteria2";
  if (protocol == "wireguard") return "wireguard";
  return "";
}

bool shSupported(const nlohmann::json& inbound, std::string_view id) {
  const nlohmann::json& stream = streamOf(inbound);
  std::string network = jsonf::text(jsonf::at(stream, "network"));
  // An absent network member counts as "tcp", so an inbound that leaves it out still passes the
  // transport check below.
  if (network.empty()) network = "tcp";
  const bool tls = jsonf::text(jsonf::at(stream, "security")) == "tls";
  if (id == "wireguard") return true;
  if (id == "hysteria2") {
    return network == "hysteria" && jsonf::integer(jsonf::at(settingsOf(inbound), "version")) == 2 && tls;
  }
  if (network != "tcp" && network != "raw") return false;
  if (selfHostedProtocolOrTCP(id).tls && !tls) return false;
  if (id == "ss" && jsonf::text(jsonf::at(settingsOf(inbound), "method")) != "aes-128-gcm") return false;
  return true;
}

const nlohmann::json& shAccounts(const nlohmann::json& inbound, std::string_view id, nlohmann::json& holder) {
  const nlohmann::json& settings = settingsOf(inbound);
  const nlohmann::json& own = jsonf::at(settings, shAccountField(id));
  // The protocol's own key wins over "users", which is tried only when the first is not an array.
  if (own.is_array()) return own;
  const nlohmann::json& users = jsonf::at(settings, "users");
  if (users.is_array()) return users;
  holder = nlohmann::json::array();
  // The settings object itself stands in as the account. This works because shCredential reads
  // "password" for "ss", the very member tested here.
  if (id == "ss" && !jsonf::text(jsonf::at(settings, "password")).empty()) holder.push_back(settings);
  return holder;
}

nlohmann::json shAccounts(const nlohmann::json& inbound, std::string_view id) {
  nlohmann::json holder;
  // The inner call may return a reference to the local holder, so the result is returned by value
  // and copied before holder is destroyed.
  return shAccounts(inbound, id, holder);
}

bool shMatches(const SelfHostedServer& s, const SelfHostedLink& l, const nlohmann::json& inbound,
               const nlohmann::json& account) {
  const std::string id = normalizeSelfHostedProtocol(l.protocol);
  if (shProtocol(inbound) != id) return false;
  if (jsonf::integer(jsonf::at(inbound, "port")) != selfHostedLinkPort(s, l)) return false;
  // A link without a recorded tag is matched by protocol, port and credential alone.
  if (!l.inboundTag.empty() && jsonf::text(jsonf::at(inbound, "tag")) != l.inboundTag) return false;
  const std::string& credential = id == "wireguard" ? l.clientPublicKey : l.uuid;
  if (shCredential(account, id) != credential) return false;
  // Password protocols also compare the user name, since two users of one inbound may have the
  // same password.
  if (id == "http" || id == "https" || id == "socks5") return jsonf::text(jsonf::at(account, "user")) == shUsername(l);
  return true;
}

std::string shHash(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

}  // namespace korb
