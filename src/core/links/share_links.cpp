/*
 * Cuts share links into credentials, server and query, and decodes vmess payloads into JSON. The
 * vless, trojan and hysteria2 readers drop the scheme, let splitLinkQuery take off name and query,
 * then divide the body at an "@". The ss and socks readers work in two stages: a parts reader
 * decodes the credentials and leaves the server text whole, and the link reader splits that text
 * into host and port. Refusals travel back as values, with a kind that tells some causes apart.
 */
#include "core/links/share_links.h"

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/links/address.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

// The result converts to a LinkRead of any type, so each reader can return it directly. Called
// without arguments it means Malformed with an empty cause.
std::unexpected<LinkRefusal> refuse(LinkRefusal::Kind kind = LinkRefusal::Kind::Malformed, Error cause = {}) {
  return std::unexpected<LinkRefusal>(LinkRefusal{kind, std::move(cause)});
}

std::string_view dropPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

// The name is cut before the "?" is searched for, so in "id@h:1#a?b" the "b" is no query. The body
// is a view into the caller's text and lives only as long as that does, while the query is an
// object of its own.
LinkBodyAndQuery splitLinkQuery(std::string_view rest) {
  rest = cutBefore(rest, "#");
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return {rest, QueryValues()};
  return {rest.substr(0, q), QueryValues(rest.substr(q + 1))};
}

LinkRead<VLESSLink> readVLESSLink(std::string_view link) {
  auto [body, query] = splitLinkQuery(dropPrefix(link, "vless://"));
  const size_t at = body.find('@');
  if (at == std::string_view::npos) return refuse();
  // No default port is supplied here, unlike for trojan and hysteria2: a server text that cannot
  // be split at a colon refuses the link.
  auto server = splitAtLastColon(body.substr(at + 1));
  if (!server) return refuse();
  return VLESSLink{decodeUserinfo(body.substr(0, at)), std::move(server->host), std::move(server->port),
                   std::move(query)};
}

LinkRead<TrojanLink> readTrojanLink(std::string_view link) {
  auto [body, query] = splitLinkQuery(dropPrefix(link, "trojan://"));
  const size_t at = body.find('@');
  if (at == std::string_view::npos) return refuse();
  HostPort hp = splitAddressPort(body.substr(at + 1), "443");
  // Only the host is required, because "443" is handed to the splitter as the port to fall back
  // on.
  if (hp.host.empty()) return refuse();
  return TrojanLink{decodeUserinfo(body.substr(0, at)), std::move(hp.host), std::move(hp.port), std::move(query)};
}

LinkRead<Hysteria2Link> readHysteria2Link(std::string_view link) {
  auto [body, query] = splitLinkQuery(dropPrefix(dropPrefix(link, "hysteria2://"), "hy2://"));
  // The last "@" divides here, where vless and trojan take the first: "a@b@h:1" gives the auth
  // "a@b".
  const size_t at = body.rfind('@');
  if (at == std::string_view::npos) return refuse(LinkRefusal::Kind::Hysteria2NoAt);
  HostPort hp = splitAddressPort(body.substr(at + 1), "443");
  if (hp.host.empty()) return refuse();
  int64_t port = 443;
  // Must run before hp.port is moved into the result. A port of "0" gives the number 443 while the
  // text stays "0". No upper bound is applied, so 70000 comes through as it is.
  if (auto n = parseDecimalInt64(hp.port); n && *n != 0) port = *n;
  return Hysteria2Link{decodeUserinfo(body.substr(0, at)), std::move(hp.host), port, std::move(hp.port),
                       std::move(query)};
}

LinkRead<ShadowsocksParts> readShadowsocksParts(std::string_view link) {
  const std::string_view body = cutBefore(dropPrefix(link, "ss://"), "#");
  ShadowsocksParts out;
  if (const size_t at = body.find('@'); at == std::string_view::npos) {
    auto decoded = base64Decode(body);
    if (!decoded) return refuse(LinkRefusal::Kind::Base64, decoded.error());
    const std::string_view text = *decoded;
    // In the whole-base64 form the server is encoded too. The last "@" ends the credentials and
    // the first ":" ends the method, so the password may hold both characters: "m:p@s:s@h:8388"
    // gives method "m", password "p@s:s" and server "h:8388".
    const size_t last = text.rfind('@');
    if (last == std::string_view::npos) return refuse();
    const std::string_view cred = text.substr(0, last);
    const size_t colon = cred.find(':');
    if (colon == std::string_view::npos) return refuse();
    out.method = std::string(cred.substr(0, colon));
    out.password = std::string(cred.substr(colon + 1));
    out.server = std::string(text.substr(last + 1));
  } else {
    // Only the part before the "@" is base64 here. The first ":" divides again, which keeps a 2022
    // password of several keys joined by ":" in one piece.
    auto decoded = base64Decode(body.substr(0, at));
    if (!decoded) return refuse(LinkRefusal::Kind::Base64, decoded.error());
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return refuse(LinkRefusal::Kind::SSCredentials);
    out.method = decoded->substr(0, colon);
    out.password = decoded->substr(colon + 1);
    out.server = std::string(body.substr(at + 1));
  }
  return out;
}

LinkRead<ShadowsocksLink> readShadowsocksLink(std::string_view link) {
  auto parts = readShadowsocksParts(link);
  // The refusal is passed on unchanged, so the caller still sees its kind and the decoder's error.
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto hp = splitAtLastColon(parts->server);
  if (!hp) return refuse();
  return ShadowsocksLink{std::move(parts->method), std::move(parts->password), std::move(hp->host),
                         std::move(hp->port)};
}

// Never refuses: without an "@" the whole body is the server and the credentials stay empty. A
// server that cannot be split is refused later, in readSOCKSLink.
SOCKSParts readSOCKSParts(std::string_view link) {
  const std::string_view body = cutBefore(dropPrefix(dropPrefix(link, "socks5://"), "socks://"), "#");
  SOCKSParts out;
  out.server = std::string(body);
  if (const size_t at = body.find('@'); at != std::string_view::npos) {
    const std::string_view raw = body.substr(0, at);
    std::string cred(raw);
    // Plain credentials can be legal base64 by chance, so the decoded text counts only when it
    // holds a ":". The user "root" decodes to three bytes without one and is therefore kept as
    // written.
    if (auto decoded = base64Decode(raw); decoded && decoded->find(':') != std::string::npos) cred = *decoded;
    const size_t colon = cred.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the user,
    // leaving the password empty.
    out.user = cred.substr(0, colon);
    if (colon != std::string::npos) out.pass = cred.substr(colon + 1);
    out.server = std::string(body.substr(at + 1));
  }
  return out;
}

LinkRead<SOCKSLink> readSOCKSLink(std::string_view link) {
  SOCKSParts parts = readSOCKSParts(link);
  auto hp = splitAtLastColon(parts.server);
  if (!hp) return refuse();
  return SOCKSLink{std::move(parts.user), std::move(parts.pass), std::move(hp->host), std::move(hp->port)};
}

Result<nlohmann::json> readVMessPayload(std::string_view link) {
  // The name after "#" is not part of the base64 and has to go before decoding.
  return decodeVMessPayload(cutBefore(dropPrefix(link, "vmess://"), "#"));
}

Result<nlohmann::json> decodeVMessPayload(std::string_view encoded) {
  auto decoded = base64Decode(encoded);
  if (!decoded) return fail(decoded.error());
  // Stray bytes are repaired before parsing, so the JSON reader is given valid UTF-8.
  if (!isValidUTF8(*decoded)) *decoded = toValidUTF8(*decoded);
  // A real payload is one flat object.
  jsonf::ReadOptions o;
  o.maxDepth = 32;
  auto doc = jsonf::readText(*decoded, o);
  // Excess depth is also a failed read, so it has to be picked out before the general message
  // below.
  if (!doc && doc.error().find<jsonf::TooDeep>()) return fail(Error("vmess payload nested too deeply"));
  if (!doc) return fail(Error("invalid character in vmess payload"));
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) return fail(Error("json: cannot unmarshal vmess payload into an object"));
  return doc;
}

}  // namespace korb
