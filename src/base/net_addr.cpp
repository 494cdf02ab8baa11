#include "base/net_addr.h"

#include "base/strings.h"

namespace korb {

namespace {

bool noColonOrBracket(std::string_view s) { return s.find_first_of(":[]") == std::string_view::npos; }

}  // namespace

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0, i = 0;
  while (true) {
    if (field == 4) return std::nullopt;
    const size_t start = i;
    unsigned val = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      val = val * 10 + static_cast<unsigned>(s[i] - '0');
      if (val > 255) return std::nullopt;
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<uint8_t>(val);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (field != 4) return std::nullopt;
  return out;
}

std::string ipv4Text(const uint8_t b[4]) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool isIPv4Address(std::string_view text) { return parseIPv4(text).has_value(); }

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
  if (bits.empty()) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > width) return false;
  }
  return true;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    out.host = host;
  } else {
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
