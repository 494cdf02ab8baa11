// Helpers the mihomo link readers share: the anatomy of userinfo links,
// credentials, query parameters read as booleans, integers, keys and lists,
// and the common TLS keys of a proxy entry.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/links/address.h"
#include "core/links/link_url.h"

namespace korb::mihomo {

// USERINFO@HOST:PORT?QUERY#NAME after `prefix`: the userinfo (not decoded)
// before the last "@", the address split with `defaultPort`. Without an
// "@" the userinfo and both address parts are empty.
struct UserinfoURL {
  std::string userinfo;
  HostPort address;
  QueryValues query;
};
UserinfoURL parseUserinfoURL(std::string_view link, std::string_view prefix, std::string_view defaultPort);

// Split at the first ":", both parts percent-decoded; the second part is
// empty without a ":".
std::pair<std::string, std::string> splitCredential(std::string_view text);

// Percent escapes decoded as in a path ("+" stays); a malformed escape
// leaves the whole text unchanged.
std::string decodeURIComponent(std::string_view text);

// A base64 key whose "+" the query decoding turned into blanks: trimmed,
// inner blanks back to "+".
std::string normalizeKeyValue(std::string_view text);

// The parameter's value base64-decoded when it decodes, else as given.
std::string decodeBase64Param(const QueryValues& query, std::string_view key);

// The parameter's value, or `fallback` when it is missing or empty.
std::string paramOr(const QueryValues& query, std::string_view key, std::string_view fallback);

// The value of the first of `keys` that is set, or "".
std::string firstSet(const QueryValues& query, std::initializer_list<std::string_view> keys);

// "1", "true", "yes" and "on" (trimmed, any case) are true; an empty value
// gives `fallback`; anything else is false.
bool boolParam(const QueryValues& query, std::string_view key, bool fallback);

// Each writes the entry key only when the query key is set (and, for
// integers, holds a decimal integer).
void addBoolParam(nlohmann::json& entry, const QueryValues& query, const char* entryKey, std::string_view queryKey);
void addIntParam(nlohmann::json& entry, const QueryValues& query, const char* entryKey, std::string_view queryKey);

// "client-fingerprint", "sni", "alpn" and "skip-cert-verify" from the usual
// parameters.
void addTLSCommonOptions(nlohmann::json& entry, const QueryValues& query);

// A comma list of integers as a list, any other non-empty text as it is.
std::optional<nlohmann::json> parseReservedBytes(std::string_view text);

// A comma list written under `entryKey` when it holds at least one item.
void addListParam(nlohmann::json& entry, const char* entryKey, std::string_view value);

// The interface addresses of a tunnel link (wireguard, masque) as mihomo
// takes them: "ip" the first IPv4 address of the list addresses (comma
// separated, the form WARP-style links write, each with or without a
// prefix length), "ipv6" the address of ipv6 when given, else the first
// IPv6 address of the list. mihomo gives each a prefix of its full length
// itself (and the published schema wants them bare), so the lengths are
// not written. A list that holds no address at all is written as "ip" as
// it stands, for the check to refuse, as is an ipv6 that is no address.
void addTunnelAddresses(nlohmann::json& entry, std::string_view addresses, std::string_view ipv6);

// The port of an entry: the text as an integer from 1 to 65535, or none.
// mihomo refuses a whole configuration over one proxy whose port is not
// such a number, so a link with another port gives no entry.
std::optional<int64_t> proxyPort(std::string_view text);

// The name, type, server and port every entry starts with; none when the
// host is empty or the port is not usable.
std::optional<nlohmann::json> newEntry(std::string_view tag, const char* type, const HostPort& address);

}  // namespace korb::mihomo
