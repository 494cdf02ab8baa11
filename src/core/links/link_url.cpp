/*
 * Splits a link into URL parts and decodes each part by the rules of its place. parseURL cuts the
 * fragment off first, parseBody takes scheme, query and path, and parseAuthority divides user part
 * and host; the first error ends the parse and the half-filled result is dropped. The query stays
 * encoded in rawQuery, and QueryValues splits it before decoding so that escaped separators remain
 * data. Nearly all decoding runs through unescape, whose mode decides which escapes and characters
 * are accepted. Unlike parseURL, the query and user part readers tolerate bad escapes by dropping
 * a pair or keeping the text as written.
 */
#include "core/links/link_url.h"

#include <algorithm>

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

// Host and Zone restrict what may appear, and QueryComponent turns "+" into a blank. Path,
// UserPassword and Fragment behave alike in unescape.
enum class Mode { Path, UserPassword, Host, Zone, Fragment, QueryComponent };

bool isAlnum(char c) { return isASCIILetter(c) || isASCIIDigit(c); }

// RFC 3986's unreserved characters and sub-delimiters: what both a host
// and a user part may hold unescaped.
bool isUnreservedOrSubDelim(unsigned char c) {
  return isAlnum(static_cast<char>(c)) ||
         std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether an ASCII character may not stand unescaped in a host.
bool invalidInHost(unsigned char c) {
  return !isUnreservedOrSubDelim(c) && std::string_view(":[]<>\"").find(static_cast<char>(c)) == std::string_view::npos;
}

Error escapeError(std::string_view s) { return errorf("invalid URL escape %q", std::string(s)); }

// Works in two passes: the first checks the whole text, the second decodes it. The second reads
// two digits after each "%" without a bounds check, which holds only because the first has refused
// cut-off escapes.
Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return fail(escapeError(s.substr(i, 3)));
      // A first digit below 8 means an ASCII byte, and in a host those may not be escaped, apart
      // from "%25". So "%41" is refused, while "%E4", a byte of a non-ASCII name, is decoded.
      if (mode == Mode::Host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return fail(escapeError(s.substr(i, 3)));
      }
      if (mode == Mode::Zone) {
        const unsigned char v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        // A zone is looser than a host: it may also escape a blank and any ASCII character a host
        // could hold unescaped.
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && invalidInHost(v)) {
          return fail(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && invalidInHost(c)) {
      return fail(errorf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  // Plain bytes go out in runs up to the next escape (or "+" in a query).
  const std::string_view special = mode == Mode::QueryComponent ? "%+" : "%";
  for (size_t i = 0; i < s.size();) {
    const size_t next = s.find_first_of(special, i);
    out.append(s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) break;
    if (s[next] == '%') {
      out += static_cast<char>(hexValue(s[next + 1]) << 4 | hexValue(s[next + 2]));
      i = next + 3;
    } else {
      out += ' ';
      i = next + 1;
    }
  }
  return out;
}

// Takes the text with its colon: "", ":" and ":80" pass, "80" does not. Only digits are checked,
// so ":99999" passes too and callers must test the range.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // "%" is let through for unescape to judge, and "@" because the authority is split at its last
    // one, which leaves earlier ones in the user part. Blanks and raw non-ASCII bytes are refused.
    if (!isUnreservedOrSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Error("missing ']' in host"));
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail(errorf("invalid port %q after host", std::string(colonPort)));
    const std::string_view inside = host.substr(1, close - 1);
    // "%25" starts a zone, and only the part before it has to be an IPv6 address.
    // "[fe80::1%25eth0]:80" is stored as "[fe80::1%eth0]:80", with brackets and port kept for
    // hostname() and port() to take apart.
    const size_t zone = inside.find("%25");
    const std::string_view addr = zone == std::string_view::npos ? inside : inside.substr(0, zone);
    if (!isIPv6Address(addr)) return fail(errorf("invalid IPv6 host %q", std::string(addr)));
    if (zone != std::string_view::npos) {
      auto z = unescape(inside.substr(zone), Mode::Zone);
      if (!z) return fail(z.error());
      std::string out = "[";
      out.append(addr);
      out += *z;
      out.append(host.substr(close));
      return out;
    }
    return std::string(host);
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    // A second colon outside brackets would leave the port ambiguous, so "::1" is refused and
    // "[::1]" is required.
    if (host.find(':') != colon)
      return fail(errorf("invalid host %q: IPv6 address must be in brackets", std::string(host)));
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail(errorf("invalid port %q after host", std::string(colonPort)));
  }
  // The port can go through the decoder along with the name, since ":" and digits are allowed in a
  // host and come out unchanged.
  return unescape(host, Mode::Host);
}

Status parseAuthority(std::string_view authority, ParsedURL& u) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail(Error("net/url: invalid userinfo"));
  u.hasUser = true;
  // The first colon ends the name, so "a:b:c" gives user "a" and password "b:c". The cut comes
  // before decoding, which lets a name contain a colon written as "%3A".
  const size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return fail(name.error());
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return fail(pass.error());
    u.password = std::move(*pass);
  }
  return {};
}

Status parseBody(std::string_view raw, ParsedURL& u) {
  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else
  // before the first ":" means there is no scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (isASCIILetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error("missing protocol scheme"));
      u.scheme = asciiLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.size() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // After a scheme, text without a leading slash is kept undecoded in opaque, and host and path
  // stay empty. Without a scheme, a colon in the first segment is an error: "1a:2" starts with a
  // digit, so it has no scheme and is refused.
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::string_view after;
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      after = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return st;
    rest = after;
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return {};
}

}  // namespace

std::string ParsedURL::hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  // The port test keeps a bare IPv6 host whole: in "[::1]" the last colon is followed by "1]",
  // which is no port, so only the brackets go. "[::1]:443" loses ":443" first.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string ParsedURL::port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return "";
}

Result<ParsedURL> parseURL(std::string_view raw) {
  const auto wrap = [&](const Error& e) { return errorf("parse %q: %w", std::string(raw), e); };
  for (char ch : raw) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fail(wrap(Error("net/url: invalid control character in URL")));
  }
  ParsedURL u;
  // The first "#" ends everything else, so a "?", "/" or "@" in the fragment cannot affect the
  // other parts. A bad escape in the fragment still fails the whole link.
  const size_t hash = raw.find('#');
  if (auto st = parseBody(raw.substr(0, hash), u); !st) return fail(wrap(st.error()));
  if (hash != std::string_view::npos) {
    auto frag = unescape(raw.substr(hash + 1), Mode::Fragment);
    if (!frag) return fail(wrap(frag.error()));
    u.fragment = std::move(*frag);
  }
  return u;
}

std::optional<std::string> queryUnescape(std::string_view text) {
  // Most components hold nothing to decode.
  if (text.find_first_of("%+") == std::string_view::npos) return std::string(text);
  auto r = unescape(text, Mode::QueryComponent);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isASCIILetter(c) || isASCIIDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The byte must be unsigned: a negative char would give a negative index into kHex. A "/" is
      // 0x2F and becomes "%2F"; each byte of a UTF-8 character is escaped by itself.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Leaves "+" as it is, unlike queryUnescape, which makes it a blank.
std::optional<std::string> pathUnescape(std::string_view text) {
  auto r = unescape(text, Mode::Path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Decodes everything or nothing: "a%40b" gives "a@b", but "a%40b%" stays exactly as written
// because its last "%" starts no escape.
std::string decodeUserinfo(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  auto decoded = pathUnescape(text);
  if (!decoded) return std::string(text);
  // A control character is refused wherever a value is passed on; the
  // text then stays as the link wrote it.
  for (unsigned char c : *decoded) {
    if (c < 0x20 || c == 0x7f) return std::string(text);
  }
  return std::move(*decoded);
}

// The first key with a non-empty value decides, even when that value is false: with "a=0&b=1" and
// the keys a, b the answer is false and b is not consulted.
bool firstSetIsTrue(const QueryValues& query, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const std::string v = query.get(key);
    if (v.empty()) continue;
    return v == "1" || equalFoldASCII(v, "true");
  }
  return false;
}

QueryValues::QueryValues(std::string_view query) {
  if (!query.empty()) pairs_.reserve(static_cast<size_t>(std::count(query.begin(), query.end(), '&')) + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The test sees the raw pair, so a literal ";" drops it while "%3B" is kept and decoded. A
    // pair dropped here or below does not affect the others.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key || key->empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives the value "b=c". A key without "=" is stored
    // with an empty value, which get() reports just like a missing key.
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string QueryValues::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::present(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // The first pair with the key decides, as in get(): "k=&k=1" counts as not present.
    if (k == key) return !v.empty();
  }
  return false;
}

// The result is a view into the caller's text, which must outlive it. Text without the prefix
// comes back trimmed but otherwise whole.
std::string_view linkAfterScheme(std::string_view link, std::string_view prefix) {
  link = trimSpace(link);
  if (link.starts_with(prefix)) link.remove_prefix(prefix.size());
  return link;
}

}  // namespace korb
