#include "core/links/server_host.h"

#include <cstdint>
#include <vector>

#include "base/net_addr.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korb {

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;
// Far beyond any name once mapped; it only keeps the work bounded.
constexpr size_t kMaxInput = 1024;

bool ldh(char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '-'; }

// The full stops other scripts write, which resolvers read as ".".
bool isFullStop(uint32_t cp) { return cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61; }

// Lower case for the scripts host names are mostly written in, and the
// full-width forms of ASCII as ASCII. A code point no host may hold gives 0.
uint32_t mapCodePoint(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Controls, spaces, punctuation, symbols, format and private-use
  // characters, variation selectors and the byte-order mark.
  if (cp < 0xC0 || cp == 0xD7 || cp == 0xF7) return 0;
  if ((cp >= 0x2000 && cp <= 0x2BFF) || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xD800 && cp <= 0xF8FF) ||
      (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xE0000) {
    return 0;
  }
  if (cp >= 0xFF01 && cp <= 0xFF5E) return mapCodePoint(cp - 0xFF01 + 0x21);
  if (cp >= 0xC0 && cp <= 0xDE) return cp + 0x20;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return cp % 2 == 1 ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  return cp;
}

// RFC 3492 with its parameters for IDNA.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

char punyDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t adapt(uint64_t delta, uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

std::string punycode(const std::vector<uint32_t>& cps) {
  std::string out;
  for (uint32_t cp : cps) {
    if (cp < 0x80) out += static_cast<char>(cp);
  }
  const uint64_t basic = out.size();
  if (basic > 0) out += '-';
  uint64_t handled = basic, delta = 0;
  uint32_t n = kInitialN, bias = kInitialBias;
  while (handled < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t cp : cps) {
      if (cp >= n && cp < m) m = cp;
    }
    delta += uint64_t{m - n} * (handled + 1);
    n = m;
    for (uint32_t cp : cps) {
      if (cp < n) ++delta;
      if (cp != n) continue;
      uint64_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += punyDigit(static_cast<uint32_t>(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out += punyDigit(static_cast<uint32_t>(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

bool validASCIILabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!ldh(c)) return false;
  }
  return true;
}

std::optional<ServerHost> readName(std::string_view host) {
  // Split at every full stop, whichever script wrote it.
  std::vector<std::string> labels(1);
  for (size_t i = 0; i < host.size();) {
    const Utf8Char ch = utf8At(host, i);
    if (ch.length == 0) return std::nullopt;
    if (isFullStop(ch.codePoint)) {
      labels.emplace_back();
    } else {
      labels.back().append(host.substr(i, ch.length));
    }
    i += ch.length;
  }
  // The root's dot: "example.com." is the name "example.com".
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();

  std::string name;
  for (const std::string& label : labels) {
    auto ascii = asciiLabel(label);
    if (!ascii) return std::nullopt;
    if (!name.empty()) name += '.';
    name += *ascii;
  }
  if (name.size() > kMaxName) return std::nullopt;
  // A last label of digits alone reads as a broken IPv4 address to every
  // resolver, never as a name.
  const std::string_view last = std::string_view(name).substr(name.rfind('.') + 1);
  bool digitsOnly = true;
  for (char c : last) digitsOnly = digitsOnly && isASCIIDigit(c);
  if (digitsOnly) return std::nullopt;
  return ServerHost{std::move(name), false};
}

}  // namespace

std::optional<std::string> asciiLabel(std::string_view label) {
  std::vector<uint32_t> cps;
  bool ascii = true;
  for (size_t i = 0; i < label.size();) {
    const Utf8Char ch = utf8At(label, i);
    if (ch.length == 0) return std::nullopt;
    const uint32_t cp = mapCodePoint(ch.codePoint);
    if (cp == 0) return std::nullopt;
    ascii = ascii && cp < 0x80;
    cps.push_back(cp);
    i += ch.length;
  }
  std::string out;
  if (ascii) {
    for (uint32_t cp : cps) out += static_cast<char>(cp);
  } else {
    // The ASCII parts of a mixed label must be host characters as well.
    for (uint32_t cp : cps) {
      if (cp < 0x80 && !ldh(static_cast<char>(cp))) return std::nullopt;
    }
    out = "xn--" + punycode(cps);
  }
  if (!validASCIILabel(out)) return std::nullopt;
  return out;
}

std::optional<ServerHost> readServerHost(std::string_view host) {
  host = trimSpace(host);
  if (host.empty() || host.size() > kMaxInput) return std::nullopt;
  if (host.front() == '[') {
    // Brackets only ever hold an IPv6 address.
    if (host.back() != ']') return std::nullopt;
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (!isIPv6Address(inner)) return std::nullopt;
    return ServerHost{std::string(inner), true};
  }
  if (isIPAddress(host)) return ServerHost{std::string(host), true};
  return readName(host);
}

}  // namespace korb
