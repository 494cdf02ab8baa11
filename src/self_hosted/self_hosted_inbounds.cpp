#include "self_hosted/self_hosted_inbounds.h"

#include <cmath>
#include <limits>

#include "base/sha256.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"

namespace korb {

namespace {

const nlohmann::json& emptyObject() {
  static const nlohmann::json v = nlohmann::json::object();
  return v;
}

const nlohmann::json& emptyArray() {
  static const nlohmann::json v = nlohmann::json::array();
  return v;
}

const nlohmann::json& nullValue() {
  static const nlohmann::json v;
  return v;
}

const nlohmann::json& settingsOf(const nlohmann::json& inbound) { return shMap(shMember(inbound, "settings")); }
const nlohmann::json& streamOf(const nlohmann::json& inbound) { return shMap(shMember(inbound, "streamSettings")); }

}  // namespace

const nlohmann::json& shMap(const nlohmann::json& v) { return v.is_object() ? v : emptyObject(); }
const nlohmann::json& shList(const nlohmann::json& v) { return v.is_array() ? v : emptyArray(); }
std::string shString(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t shInt(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Out of range, a port or a version is as wrong as 0 is.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string shFirst(const nlohmann::json& v) {
  if (!v.is_array() || v.empty()) return "";
  return shString(v.front());
}

const nlohmann::json& shMember(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullValue();
  auto it = v.find(key);
  return it == v.end() ? nullValue() : *it;
}

std::string_view shAccountField(std::string_view id) {
  if (id == "http" || id == "https" || id == "socks5") return "accounts";
  if (id == "wireguard") return "peers";
  return "clients";
}

std::string shCredential(const nlohmann::json& account, std::string_view id) {
  std::string_view key = "id";
  if (id == "ss" || id == "trojan") key = "password";
  if (id == "http" || id == "https" || id == "socks5") key = "pass";
  if (id == "hysteria2") key = "auth";
  if (id == "wireguard") key = "publicKey";
  return shString(shMember(account, key));
}

std::string shProtocol(const nlohmann::json& inbound) {
  const std::string protocol = shString(shMember(inbound, "protocol"));
  const std::string security = shString(shMember(streamOf(inbound), "security"));
  if (protocol == "vless") {
    if (security == "reality") return "vless";
    if (security == "tls") return "vless-tls";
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
  std::string network = shString(shMember(stream, "network"));
  if (network.empty()) network = "tcp";
  const bool tls = shString(shMember(stream, "security")) == "tls";
  if (id == "wireguard") return true;
  if (id == "hysteria2") {
    return network == "hysteria" && shInt(shMember(settingsOf(inbound), "version")) == 2 && tls;
  }
  if (network != "tcp" && network != "raw") return false;
  if (selfHostedProtocolOrTCP(id).tls && !tls) return false;
  if (id == "ss" && shString(shMember(settingsOf(inbound), "method")) != "aes-128-gcm") return false;
  return true;
}

const nlohmann::json& shAccounts(const nlohmann::json& inbound, std::string_view id, nlohmann::json& holder) {
  const nlohmann::json& settings = settingsOf(inbound);
  const nlohmann::json& own = shMember(settings, shAccountField(id));
  if (own.is_array()) return own;
  const nlohmann::json& users = shMember(settings, "users");
  if (users.is_array()) return users;
  holder = nlohmann::json::array();
  if (id == "ss" && !shString(shMember(settings, "password")).empty()) holder.push_back(settings);
  return holder;
}

nlohmann::json shAccounts(const nlohmann::json& inbound, std::string_view id) {
  nlohmann::json holder;
  return shAccounts(inbound, id, holder);
}

bool shMatches(const SelfHostedServer& s, const SelfHostedLink& l, const nlohmann::json& inbound,
               const nlohmann::json& account) {
  const std::string id = normalizeSelfHostedProtocol(l.protocol);
  if (shProtocol(inbound) != id) return false;
  if (shInt(shMember(inbound, "port")) != selfHostedLinkPort(s, l)) return false;
  if (!l.inboundTag.empty() && shString(shMember(inbound, "tag")) != l.inboundTag) return false;
  const std::string& credential = id == "wireguard" ? l.clientPublicKey : l.uuid;
  if (shCredential(account, id) != credential) return false;
  if (id == "http" || id == "https" || id == "socks5") return shString(shMember(account, "user")) == shUsername(l);
  return true;
}

std::string shHash(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

}  // namespace korb
