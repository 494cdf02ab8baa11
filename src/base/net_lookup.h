// IP addresses as values, and host-name lookups that keep to a time-out and
// end at once on a stop signal: the system's getaddrinfo can hold a caller
// for the resolver's own retries, far beyond what a request may wait.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes

  // Dotted IPv4, or IPv6 text without a zone.
  static std::optional<IPAddress> parse(std::string_view text);
  static std::optional<IPAddress> fromSockaddr(const sockaddr* sa);

  // An IPv4 address, or IPv6 of the form ::ffff:a.b.c.d.
  bool isIPv4Like() const;
  // The IPv4 form of an IPv4-like address (itself when already IPv4).
  IPAddress toIPv4() const;
  std::string text() const;
  // The socket address with the given port; its length in len.
  sockaddr_storage sockaddrWith(uint16_t port, socklen_t& len) const;
  bool operator==(const IPAddress&) const = default;
};

// The addresses host names, in the resolver's order: an IP literal at once,
// without a lookup; a name through the hosts file and the system's name
// servers within timeout. Errors read as Go words them: "lookup NAME: no
// such host", "lookup NAME: i/o timeout". A fired cancel ends the wait with
// "lookup NAME: operation was canceled".
Result<std::vector<IPAddress>> lookupIP(const std::string& host, std::chrono::milliseconds timeout,
                                        const StopSignal* cancel = nullptr);

}  // namespace korb
