/*
 * Turns address and prefix texts into 16-byte values and back. Both families share one layout,
 * with IPv4 in the last four bytes behind the mapped prefix, so masking and printing work on the
 * same array. The v4 flag records which notation was read, and parseIPPrefix bounds the length by
 * it.
 */
#include "base/ip_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/net_addr.h"
#include "base/strf.h"

namespace korb {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string dotted(const uint8_t* b) { return strf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); }

}  // namespace

bool IPAddr::isV4Mapped() const { return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0; }

std::optional<IPAddr> parseIPAddr(std::string_view text) {
  IPAddr ip;
  if (auto v4 = parseIPv4(text)) {
    std::memcpy(ip.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
    ip.bytes[12] = static_cast<uint8_t>(*v4 >> 24);
    ip.bytes[13] = static_cast<uint8_t>(*v4 >> 16);
    ip.bytes[14] = static_cast<uint8_t>(*v4 >> 8);
    ip.bytes[15] = static_cast<uint8_t>(*v4);
    ip.v4 = true;
    return ip;
  }
  // inet_pton needs a terminated string; longer texts are no address.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

IPAddr IPPrefix::masked() const {
  IPAddr out = addr;
  const int total = bits + (addr.v4 ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(total - i * 8, 0, 8);
    // The mask is the low byte of the shifted value: keep 4 gives 0x0ff0, thus 0xf0.
    out.bytes[i] = static_cast<uint8_t>(out.bytes[i] & (0xff00 >> keep));
  }
  return out;
}

std::optional<IPPrefix> parseIPPrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIPAddr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  IPPrefix p{*addr, 0};
  const std::string_view digits = text.substr(slash + 1);
  // At most three digits keeps the sum below 1000, so it cannot overflow; a lone "0" passes.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    p.bits = p.bits * 10 + (c - '0');
  }
  if (p.bits > p.familyBits()) return std::nullopt;
  return p;
}

std::string ipAddrText(const IPAddr& ip, bool mappedAsIPv4) {
  const uint8_t* b = ip.bytes.data();
  if (ip.v4 || (mappedAsIPv4 && ip.isV4Mapped())) return dotted(b + 12);
  if (ip.isV4Mapped()) return "::ffff:" + dotted(b + 12);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the run's last step.
      i += bestLen - 1;
      continue;
    }
    // No colon is added after "::", so 1,0,0,0,0,0,0,1 becomes "1::1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += strf("%x", groups[i]);
  }
  return out;
}

}  // namespace korb
