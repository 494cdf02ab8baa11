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

// An address with a prefix length, as "10.0.0.0/8" or "fd00::/8" write it.
struct IPPrefix {
  IPAddr addr;
  int bits = 0;  // within the address's own family: 0..32 for IPv4, 0..128 else

  int familyBits() const { return addr.v4 ? 32 : 128; }
  // The address with every bit after the prefix cleared.
  IPAddr masked() const;
  bool operator==(const IPPrefix&) const = default;
};

// ADDRESS/LENGTH with the address as parseIPAddr reads it and the length in
// plain decimal within the family's width: no sign, no leading zero (nft
// and iptables read "/024" as octal), nothing around it.
std::optional<IPPrefix> parseIPPrefix(std::string_view text);

}  // namespace korb
