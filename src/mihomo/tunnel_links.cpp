// Schemes only mihomo reads, second part: masque, trusttunnel, ssh and
// wireguard (also written wg). All four are USERINFO@HOST:PORT?QUERY links.
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "mihomo/link_params.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

using nlohmann::json;

// Builds the entry from two keys and at least one interface address, and gives none when any of
// these is missing. Query parameters win over the userinfo, which may carry "private:public" and
// only fills a key the query left empty.
std::optional<ProxyEntry> parseMASQUE(const ProxyNode& node) {
  const UserinfoURL u = parseUserinfoURL(node.link, "masque://", "443");
  const QueryValues& q = u.query;
  std::string privateKey = firstSet(q, {"private-key", "private_key"});
  std::string publicKey = firstSet(q, {"public-key", "public_key", "pbk"});
  if (!u.userinfo.empty()) {
    const std::string_view info = u.userinfo;
    // The split comes before the decoding, so an escaped colon ("%3A") stays inside its key.
    // Without a colon, substr takes the whole userinfo as the private key and the public key must
    // come from the query.
    const size_t colon = info.find(':');
    if (privateKey.empty()) privateKey = decodeURIComponent(info.substr(0, colon));
    if (colon != std::string_view::npos && publicKey.empty()) publicKey = decodeURIComponent(info.substr(colon + 1));
  }
  privateKey = normalizeKeyValue(privateKey);
  publicKey = normalizeKeyValue(publicKey);
  // Tested after normalizing, so a key that normalizes to nothing is refused too.
  if (privateKey.empty() || publicKey.empty()) return std::nullopt;
  // Like a WireGuard peer, the tunnel needs an interface address to exist.
  if (!q.present("ip") && !q.present("ipv6")) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "masque", u.address);
  if (!entry) return std::nullopt;
  json& e = *entry;
  e["private-key"] = privateKey;
  e["public-key"] = publicKey;
  e["udp"] = boolParam(q, "udp", true);
  addTunnelAddresses(e, q.get("ip"), q.get("ipv6"));
  addIntParam(e, q, "mtu", "mtu");
  addBoolParam(e, q, "remote-dns-resolve", "remote-dns-resolve");
  addListParam(e, "dns", q.get("dns"));
  return entry;
}

// User and password both have to come from the userinfo; there is no query fallback here, unlike
// in parseSSH.
std::optional<ProxyEntry> parseTrustTunnel(const ProxyNode& node) {
  const UserinfoURL u = parseUserinfoURL(node.link, "trusttunnel://", "443");
  auto [user, password] = splitCredential(u.userinfo);
  if (user.empty() || password.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "trusttunnel", u.address);
  if (!entry) return std::nullopt;
  const QueryValues& q = u.query;
  json& e = *entry;
  e["username"] = user;
  e["password"] = password;
  e["health-check"] = boolParam(q, "health-check", true);
  e["udp"] = boolParam(q, "udp", true);
  addTLSCommonOptions(e, q);
  addBoolParam(e, q, "quic", "quic");
  // Either spelling in the link ends up under the one hyphenated key, which is left out when
  // neither gives a value.
  if (std::string cc = firstSet(q, {"congestion-controller", "congestion_control"}); !cc.empty()) {
    e["congestion-controller"] = cc;
  }
  for (const char* key : {"max-connections", "min-streams", "max-streams"}) addIntParam(e, q, key, key);
  return entry;
}

std::optional<ProxyEntry> parseSSH(const ProxyNode& node) {
  const UserinfoURL u = parseUserinfoURL(node.link, "ssh://", "22");
  const QueryValues& q = u.query;
  auto [user, password] = splitCredential(u.userinfo);
  if (user.empty()) user = firstSet(q, {"username", "user"});
  if (password.empty()) password = q.get("password");
  const std::string privateKey = firstSet(q, {"private-key", "private_key", "key"});
  if (user.empty() || (password.empty() && privateKey.empty())) return std::nullopt;
  // The engine reads a key that is not PEM text as a path on the router:
  // a subscription must not make it open the router's own files.
  if (!privateKey.empty() && !trimSpace(privateKey).starts_with("-----BEGIN")) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "ssh", u.address);
  if (!entry) return std::nullopt;
  json& e = *entry;
  e["username"] = user;
  if (!password.empty()) e["password"] = password;
  if (!privateKey.empty()) e["private-key"] = privateKey;
  if (std::string pass = firstSet(q, {"private-key-passphrase", "private_key_passphrase", "passphrase"});
      !pass.empty()) {
    e["private-key-passphrase"] = pass;
  }
  addListParam(e, "host-key", q.get("host-key"));
  addListParam(e, "host-key-algorithms", q.get("host-key-algorithms"));
  return entry;
}

std::optional<ProxyEntry> parseWireGuard(const ProxyNode& node) {
  const std::string_view link = trimSpace(node.link);
  const UserinfoURL u = parseUserinfoURL(link, link.starts_with("wg://") ? "wg://" : "wireguard://", "51820");
  const QueryValues& q = u.query;
  std::string privateKey = firstSet(q, {"private-key", "private_key"});
  // The whole userinfo is the private key, with no split at a colon, so the public key can only
  // come from the query.
  if (privateKey.empty()) privateKey = decodeURIComponent(u.userinfo);
  privateKey = normalizeKeyValue(privateKey);
  const std::string publicKey = normalizeKeyValue(firstSet(q, {"public-key", "public_key", "pbk"}));
  const std::string address = firstSet(q, {"ip", "address"});
  if (privateKey.empty() || publicKey.empty() || address.empty()) return std::nullopt;
  auto entry = newEntry(node.outboundTag, "wireguard", u.address);
  if (!entry) return std::nullopt;
  json& e = *entry;
  addTunnelAddresses(e, address, q.get("ipv6"));
  e["private-key"] = privateKey;
  e["public-key"] = publicKey;
  // The default has to be set before the link's own list is applied; placed after it, this
  // assignment would overwrite that list.
  e["allowed-ips"] = json::array({"0.0.0.0/0"});
  addListParam(e, "allowed-ips", q.get("allowed-ips"));
  e["udp"] = boolParam(q, "udp", true);
  if (std::string psk = firstSet(q, {"pre-shared-key", "pre_shared_key", "psk"}); !psk.empty()) {
    e["pre-shared-key"] = normalizeKeyValue(psk);
  }
  if (q.present("reserved")) {
    // A value that does not parse is dropped and the node keeps its entry, whereas a missing key
    // or address refuses the node.
    if (auto reserved = parseReservedBytes(q.get("reserved"))) e["reserved"] = *reserved;
  }
  addIntParam(e, q, "persistent-keepalive", "persistent-keepalive");
  addIntParam(e, q, "mtu", "mtu");
  addBoolParam(e, q, "remote-dns-resolve", "remote-dns-resolve");
  addListParam(e, "dns", q.get("dns"));
  return entry;
}

}  // namespace korb::mihomo
