/*
 * Turns a stored account into the share link of its protocol. buildSelfHostedLink first overlays
 * the values found on the account's inbound, then refuses accounts that cannot be exported, and
 * only then picks the form: base64 JSON for VMess, a URL for the rest. The URL forms share
 * urlLink, so escaping of user info, query and name happens in a few helpers. selfHostedLinkNode
 * wraps a finished link in a proxy node.
 */
#include "self_hosted/self_hosted_links.h"

#include <map>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_url.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"

namespace korb {

namespace {

using Query = std::map<std::string, std::string>;  // keys in ascending byte order

bool unreserved(char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Percent-encodes every byte that is neither unreserved nor in `keep`.
std::string escapeExcept(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    // Plain char may be signed, and a negative value would give a wrong index after the shift. As
    // unsigned, byte 0xE8 splits into 14 and 8 and is written "%E8".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string escapeFragment(std::string_view text) { return escapeExcept(text, "$&+,/:;=?@!()*"); }
// ":", "@" and "/" are not kept, because inside a user name or password they would be taken for
// the delimiters of the URL.
std::string escapeUserInfo(std::string_view text) { return escapeExcept(text, "$&+,;="); }

std::string encodeQuery(const Query& q) {
  std::string out;
  // The map's key order fixes the order of the parameters, so the same account yields the same
  // text each time.
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

std::string address(const SelfHostedServer& s, const SelfHostedLink& l) {
  return joinHostPort(s.host, std::to_string(selfHostedLinkPort(s, l)));
}

// The server as this account's inbound sees it: what the reconciliation
// found on that inbound replaces the record's own values. Only what a link
// reads is copied; the record may carry an uploaded chain of 256 KiB.
SelfHostedServer withConnection(const SelfHostedServer& s, const SelfHostedLink& l) {
  SelfHostedServer out;
  out.id = s.id;
  out.host = s.host;
  out.xrayPort = s.xrayPort;
  out.sni = s.sni;
  out.realityPublicKey = s.realityPublicKey;
  out.shortId = s.shortId;
  out.tlsMode = s.tlsMode;
  out.tlsName = s.tlsName;
  out.tlsCertFile = s.tlsCertFile;
  out.tlsKeyFile = s.tlsKeyFile;
  out.tlsFingerprint = s.tlsFingerprint;
  // Pairs each key of the link's connection map with the server field it replaces. The host, the
  // Xray port and the certificate paths are not in the table and stay those of the server.
  const std::pair<const char*, std::string SelfHostedServer::*> overrides[] = {
      {"sni", &SelfHostedServer::sni},
      {"shortId", &SelfHostedServer::shortId},
      {"publicKey", &SelfHostedServer::realityPublicKey},
      {"tlsMode", &SelfHostedServer::tlsMode},
      {"tlsName", &SelfHostedServer::tlsName},
      {"tlsFingerprint", &SelfHostedServer::tlsFingerprint},
  };
  for (const auto& [key, field] : overrides) {
    // Presence of the key decides, not its value: an entry holding an empty text still replaces
    // the server's value.
    if (auto it = l.connection.find(key); it != l.connection.end()) out.*field = it->second;
  }
  return out;
}

std::string vmessLink(const SelfHostedServer& s, const SelfHostedLink& l, bool tls, const std::string& pin) {
  jsonf::TextWriter w(jsonf::TextWriter::Layout::Answer);
  w.beginObject();
  const auto field = [&w](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  field("add", s.host);
  field("aid", "0");
  field("id", l.uuid);
  field("net", "tcp");
  // The caller fills pin whenever the server is in self-signed mode, even for plain "vmess", so
  // tls has to be tested here as well.
  if (tls && !pin.empty()) field("pinSHA256", pin);
  field("port", std::to_string(selfHostedLinkPort(s, l)));
  field("ps", l.name);
  field("scy", "auto");
  field("sni", tls ? selfHostedTLSName(s) : "");
  field("tls", tls ? "tls" : "");
  field("type", "none");
  field("v", "2");
  w.endObject();
  return "vmess://" + base64Encode(w.take());
}

std::string urlLink(std::string_view scheme, const std::string& userInfo, const SelfHostedServer& s,
                    const SelfHostedLink& l, const Query& query) {
  std::string out = std::string(scheme) + "://" + userInfo + "@" + address(s, l);
  // Protocols that add no parameters, such as "ss" or "http", get a link without a "?".
  if (!query.empty()) out += "?" + encodeQuery(query);
  if (!l.name.empty()) out += "#" + escapeFragment(l.name);
  return out;
}

std::string userAndPassword(const SelfHostedLink& l) {
  return escapeUserInfo(shUsername(l)) + ":" + escapeUserInfo(l.uuid);
}

// The engines read a socks link's credentials as written, up to the first
// "@" and the first ":", so an escape would reach the server as part of the
// name. Credentials that need one go in the base64 form those readers also
// take; a user name with ":" fits neither form: no link.
std::optional<std::string> socksUserInfo(const SelfHostedLink& l) {
  const std::string user = shUsername(l);
  // Unchanged by escaping means the pair can be written as it is. User "a" with password "p@s"
  // fails the test, as "@" would become "%40", and is written as "YTpwQHM", the base64 of "a:p@s".
  if (escapeUserInfo(user) == user && escapeUserInfo(l.uuid) == l.uuid) return user + ":" + l.uuid;
  // Only the user name matters here: readers split at the first ":", so one inside the password
  // does no harm.
  if (user.find(':') != std::string::npos) return std::nullopt;
  return base64Encode(user + ":" + l.uuid, Base64Form::RawURL);
}

}  // namespace

std::string buildSelfHostedVLESSLink(const SelfHostedServer& s, const SelfHostedLink& l) {
  const Query query = {
      {"encryption", "none"},  {"flow", "xtls-rprx-vision"}, {"fp", "chrome"}, {"pbk", s.realityPublicKey},
      {"security", "reality"}, {"sid", s.shortId},           {"sni", s.sni},   {"type", "tcp"}};
  // An account read from a server set up elsewhere may hold any ID; escaped,
  // it reads back whole (a generated UUID needs no escape).
  return "vless://" + escapeUserInfo(l.uuid) + "@" + address(s, l) + "?" + encodeQuery(query) + "#" +
         queryEscape(l.name);
}

std::string buildSelfHostedLink(const SelfHostedServer& server, const SelfHostedLink& l) {
  if (l.shareUnavailable) return "";
  const std::string id = normalizeSelfHostedProtocol(l.protocol);
  if (id == "wireguard" && l.clientPrivateKey.empty()) return "";
  // The overlay comes before the TLS checks, so the mode, name and fingerprint of this account's
  // own inbound decide whether it gets a link.
  const SelfHostedServer s = withConnection(server, l);
  const bool tls = selfHostedProtocolOrTCP(id).tls;
  const bool selfSigned = selfHostedTLSMode(s) == "selfsigned";
  const std::string pin = selfSigned ? s.tlsFingerprint : "";
  // A client cannot check a self-signed certificate against public authorities, so such a link is
  // given out only with a full pin of 64 characters. An empty TLS name blocks a link in either
  // mode.
  if (tls && (selfHostedTLSName(s).empty() || (selfSigned && pin.size() != 64))) return "";

  if (id == "vless") return buildSelfHostedVLESSLink(s, l);
  if (id == "vmess" || id == "vmess-tls") return vmessLink(s, l, id == "vmess-tls", pin);

  Query query;
  if (tls) {
    // These entries are set once for the TLS protocols built below; the later inserts add other
    // keys and leave them as they are.
    query["sni"] = selfHostedTLSName(s);
    if (!pin.empty()) query["pinSHA256"] = pin;
  }
  if (id == "vless-tls") {
    query.insert({{"encryption", "none"}, {"fp", "chrome"}, {"security", "tls"}, {"type", "tcp"}});
    return urlLink("vless", escapeUserInfo(l.uuid), s, l, query);
  }
  if (id == "trojan") {
    query.insert({{"security", "tls"}, {"type", "tcp"}});
    return urlLink("trojan", escapeUserInfo(l.uuid), s, l, query);
  }
  if (id == "ss") {
    // The cipher is fixed to the one shSupported demands of a Shadowsocks inbound. Unpadded
    // URL-safe base64 holds unreserved characters only, so the escape leaves it unchanged.
    return urlLink("ss", escapeUserInfo(base64Encode("aes-128-gcm:" + l.uuid, Base64Form::RawURL)), s, l, query);
  }
  if (id == "socks5") {
    auto userInfo = socksUserInfo(l);
    return userInfo ? urlLink(id, *userInfo, s, l, query) : "";
  }
  if (id == "http" || id == "https") return urlLink(id, userAndPassword(l), s, l, query);
  if (id == "hysteria2") return urlLink("hysteria2", escapeUserInfo(l.uuid), s, l, query);
  if (id == "wireguard") {
    // The server's REALITY public key is also its WireGuard key, and is rewritten here from the
    // URL-safe to the standard alphabet. The "+", "/" and "=" this may bring in are escaped by
    // encodeQuery.
    query.insert({{"allowed-ips", "0.0.0.0/0"},
                  {"ip", shAddress(l)},
                  {"mtu", "1420"},
                  {"public-key", selfHostedStandardKey(s.realityPublicKey)},
                  {"udp", "1"}});
    return urlLink("wireguard", escapeUserInfo(l.clientPrivateKey), s, l, query);
  }
  return "";
}

// Only fills the struct. SelfHostedServers::links hands it to addProxyNode and stores the id that
// comes back in the link.
ProxyNode selfHostedLinkNode(const SelfHostedServer& s, const SelfHostedLink& l, std::string shareLink) {
  ProxyNode node;
  node.name = l.name;
  node.protocol = selfHostedNodeProtocol(l.protocol);
  node.link = std::move(shareLink);
  node.countryOverride = s.country;
  node.enabled = true;
  node.nodeType = "user";
  return node;
}

}  // namespace korb
