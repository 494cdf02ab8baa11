/*
 * Checks and converts address texts, using libc only for the IPv4-mapped form. The strict dotted
 * parser is the base: parseIPv4 tries it first, isIPv4Address asks whether it succeeds, and
 * isIPv6Address hands it a dotted tail. isIPOrCIDR runs both address checks to learn how long the
 * prefix may be. splitHostPort and joinHostPort stand apart: they look at colons and brackets and
 * do not check that a host is an address or a port a number.
 */
#include "base/net_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/strings.h"

namespace korb {

namespace {

bool noColonOrBracket(std::string_view s) { return s.find_first_of(":[]") == std::string_view::npos; }

// The dotted form by hand: what libc accepts around it (leading zeros, fewer
// parts) differs between C libraries.
std::optional<uint32_t> parseDottedIPv4(std::string_view s) {
  uint32_t out = 0;
  size_t field = 0, i = 0;
  while (true) {
    // A dot after the fourth part leads back here, so "1.2.3.4." fails just as a fifth part does.
    if (field == 4) return std::nullopt;
    const size_t start = i;
    unsigned val = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      val = val * 10 + static_cast<unsigned>(s[i] - '0');
      // Tested at each digit, so val never passes 2559 and a long run of digits cannot overflow
      // it.
      if (val > 255) return std::nullopt;
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out = out << 8 | val;
    ++field;
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (field != 4) return std::nullopt;
  return out;
}

}  // namespace

std::optional<uint32_t> parseIPv4(std::string_view text, bool allowMapped) {
  if (auto v4 = parseDottedIPv4(text)) return v4;
  if (!allowMapped || text.find(':') == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string; longer texts are no address.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in6_addr v6{};
  // Plain IPv6 such as "::1" parses but is not mapped, so it gives nothing.
  if (::inet_pton(AF_INET6, buf, &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  // The IPv4 address is the last four of the 16 bytes, highest first; the shifts below make it a
  // host-order number on any machine.
  const uint8_t* b = v6.s6_addr + 12;
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

std::string ipv4Text(uint32_t ip) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string(ip >> shift & 0xff);
  }
  return out;
}

bool isIPv4Address(std::string_view text) { return parseDottedIPv4(text).has_value(); }

bool isIPv6Address(std::string_view s) {
  // Up to eight groups of one to four hex digits, one "::" standing for at
  // least one zero group, and an optional dotted IPv4 tail worth two groups.
  if (s.empty()) return false;
  int groups = 0;
  bool ellipsis = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = true;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    size_t start = i;
    int digits = 0;
    // A fifth digit is read only to tell that the group is too long.
    while (i < s.size() && isHexDigit(s[i]) && digits < 5) {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 4) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      // IPv4 tail: must be last and leave room for two groups.
      if (groups > 6 || (ellipsis && groups > 5)) return false;
      // Checked from start, because the first part of the tail was already read above as if it
      // were a hex group.
      if (!isIPv4Address(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    ++groups;
    if (groups > 8) return false;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single ":"
    }
  }
  // "1:2:3:4:5:6:7::" has seven groups and passes; eight groups leave nothing for "::" to stand
  // for.
  if (ellipsis) return groups < 8;
  return groups == 8;
}

bool isIPAddress(std::string_view text) { return isIPv4Address(text) || isIPv6Address(text); }

bool isIPOrCIDR(std::string_view value) {
  value = trimSpace(value);
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return isIPAddress(value);
  const std::string_view addr = value.substr(0, slash);
  const std::string_view bits = value.substr(slash + 1);
  int width = 0;
  if (isIPv4Address(addr)) {
    width = 32;
  } else if (isIPv6Address(addr)) {
    width = 128;
  } else {
    return false;
  }
  // nft and iptables read a prefix with a leading zero as octal ("/024" is
  // /20, "/010" is /8) or refuse it ("/08"), so only plain decimal passes.
  if (bits.empty() || (bits.size() > 1 && bits.front() == '0')) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    // Stopping here keeps n small however long the text is: "/33" on IPv4 fails at its second
    // digit.
    if (n > width) return false;
  }
  return true;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  // A colon was found, so text is not empty and front() is valid. In "[::1]:80" the bracket closes
  // at 4 and the last colon is at 5, as required.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    out.host = host;
  } else {
    // A bare "::1" leaves ":" as its host and is refused, not split into a host and port 1.
    const std::string_view host = text.substr(0, colon);
    if (!noColonOrBracket(host)) return std::nullopt;
    out.host = host;
  }
  const std::string_view port = text.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  out.port = port;
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace korb
