// URL reading for share links: the generic syntax (scheme, user info, host,
// port, path, query, fragment) with the acceptance rules links have always
// been held to, and the "&"-separated query with its percent-decoding.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korb {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" forms
  bool hasUser = false;
  std::string username;  // percent-decoded
  std::optional<std::string> password;
  std::string host;  // host and port as written, brackets kept
  std::string path;  // percent-decoded
  std::string rawQuery;
  std::string fragment;  // percent-decoded

  // The host without its port, brackets of an IPv6 address removed.
  std::string hostname() const;
  // The digits after the host's ":", or "".
  std::string port() const;
};

// Fails on control characters, malformed percent escapes outside the query,
// characters the user part or host may not hold, an unbracketed host with
// more than one ":", a non-numeric port and a bracketed host that is not
// IPv6.
Result<ParsedURL> parseURL(std::string_view raw);

// A parsed query: pairs in order; pairs with ";", an empty key or a malformed
// escape are skipped.
class QueryValues {
 public:
  QueryValues() = default;
  explicit QueryValues(std::string_view rawQuery);

  // The first value given for the key ("" when missing).
  std::string get(std::string_view key) const;
  // Whether the key was given with a non-empty first value.
  bool present(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding of one query component ("+" is a blank); nothing when an
// escape is malformed.
std::optional<std::string> queryUnescape(std::string_view text);

// One query component written for a URL: letters, digits and "-_.~" as
// they are, a blank as "+", every other byte as %XX.
std::string queryEscape(std::string_view text);

// Percent-decoding of one path segment ("+" stays "+"); nothing when an
// escape is malformed.
std::optional<std::string> pathUnescape(std::string_view text);

// The part of a link before its "@" (an ID, a password) as the server
// knows it: percent escapes decoded as RFC 3986 has them ("+" stays "+"),
// which is how the router's own links and every other client write a
// credential holding "@", ":", "/" or a blank. A text whose "%" starts no
// valid escape, or whose escapes stand for a control character, is taken as
// written.
std::string decodeUserinfo(std::string_view text);

// Whether the first of `keys` given with a non-empty value says "1" or
// "true" (any letter case): how links turn the certificate check off.
bool firstSetIsTrue(const QueryValues& query, std::initializer_list<std::string_view> keys);

// The link trimmed of blanks, `prefix` (its scheme, as "vless://") removed
// when it begins with it: readers accept links with or without the scheme.
std::string_view linkAfterScheme(std::string_view link, std::string_view prefix);

}  // namespace korb
