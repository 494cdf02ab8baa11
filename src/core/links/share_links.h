// The share-link forms both engines read: vless, vmess, ss (with "@" and
// whole-base64), trojan, hysteria2/hy2 and socks/socks5 (http and https are in
// http_link.h, the certificate pin in tls_link.h). Each reader
// cuts a trimmed link into its parts as written; what an engine makes of the
// parts is the engine adapter's business.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/links/link_url.h"

namespace korb {

// Why a reader refused a link, for the readers whose callers log some causes.
struct LinkRefusal {
  enum class Kind {
    Malformed,      // a required part is missing; nothing to log
    Base64,         // ss: the base64 part does not decode (cause set)
    SSCredentials,  // ss with "@": the decoded credentials lack ":"
    Hysteria2NoAt,  // hysteria2 without "@"
  };
  Kind kind = Kind::Malformed;
  Error cause;
};

template <class T>
using LinkRead = std::expected<T, LinkRefusal>;

// A link body with the "#" name cut off: the text before the first "?" and
// the query after it (no parameter set without a "?").
struct LinkBodyAndQuery {
  std::string_view body;
  QueryValues query;
};
LinkBodyAndQuery splitLinkQuery(std::string_view rest);

// The ID, password or auth before the "@" is percent-decoded
// (decodeUserinfo).
struct VLESSLink {
  std::string id;
  std::string host;  // as written; an IPv6 address keeps its brackets
  std::string port;  // text after the last ":"
  QueryValues query;
};

struct TrojanLink {
  std::string password;
  std::string host;  // brackets removed
  std::string port;  // "443" when none is given
  QueryValues query;
};

struct Hysteria2Link {
  std::string auth;
  std::string host;
  int64_t port = 443;    // 443 when the port is missing, not a number, or 0
  std::string portText;  // as written; "443" when missing
  QueryValues query;
};

struct ShadowsocksLink {
  std::string method;
  std::string password;
  std::string host;
  std::string port;
};

// The credentials of an ss link decoded, the server text as written (after
// the "@" of either form; path, query and plugin still on it).
struct ShadowsocksParts {
  std::string method;
  std::string password;
  std::string server;
};

struct SOCKSLink {
  std::string user;
  std::string pass;
  std::string host;
  std::string port;
};

// The credentials of a socks link (plain or base64), the server text as
// written after the "@" (all of it without one).
struct SOCKSParts {
  std::string user;
  std::string pass;
  std::string server;
};

// Each accepts the link with or without its scheme prefix.
LinkRead<VLESSLink> readVLESSLink(std::string_view link);
LinkRead<TrojanLink> readTrojanLink(std::string_view link);
LinkRead<Hysteria2Link> readHysteria2Link(std::string_view link);
LinkRead<ShadowsocksLink> readShadowsocksLink(std::string_view link);
LinkRead<SOCKSLink> readSOCKSLink(std::string_view link);
// Where the engines split the server text by their own rules.
LinkRead<ShadowsocksParts> readShadowsocksParts(std::string_view link);
SOCKSParts readSOCKSParts(std::string_view link);

// The decoded vmess payload: a JSON object (null reads as an empty object).
Result<nlohmann::json> readVMessPayload(std::string_view link);
// The same for the base64 text alone, read as it stands (nothing is cut off).
// The nesting of the JSON is bounded: a hostile link cannot exhaust a stack.
Result<nlohmann::json> decodeVMessPayload(std::string_view encoded);

}  // namespace korb
