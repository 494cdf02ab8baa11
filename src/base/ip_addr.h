// IP addresses as values: parsed from their texts and written back in the
// one canonical form (dotted IPv4; IPv6 compressed and in lower case), so two
// spellings of one address compare equal as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korb {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 as an IPv4-mapped IPv6 address
  bool v4 = false;                  // written in IPv4 notation

  bool isV4Mapped() const;
  bool operator==(const IPAddr&) const = default;
};

// Dotted-decimal IPv4 (no leading zeros) or any IPv6 notation without a zone.
std::optional<IPAddr> parseIPAddr(std::string_view text);

// The canonical text. An IPv6 address that maps an IPv4 one is written as
// that IPv4 address when mappedAsIPv4 is set (as a socket peer is shown),
// else as "::ffff:a.b.c.d".
std::string ipAddrText(const IPAddr& ip, bool mappedAsIPv4 = true);

}  // namespace korb
