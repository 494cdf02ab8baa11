// The one ping of the service: a single ICMP (IPv4) or ICMPv6 (IPv6) echo to
// a node's server, timed in whole milliseconds. pingSubNodeHost is the
// pinger every prober hands around; nothing here logs, failures show only
// in the results.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/net_lookup.h"
#include "core/engine/kernel.h"
#include "core/store/records.h"
#include "subscriptions/subscription_service.h"

namespace korb {

// An IP literal as it is; else the first IPv4 (or IPv4-mapped) address the
// lookup gives, else its first address; "lookup HOST: no address" for an
// empty answer.
Result<IPAddress> resolvePingIP(const std::string& host, std::chrono::milliseconds timeout,
                                const StopSignal* cancel = nullptr);

// One echo exchange; no error once the matching reply was read. Raw sockets
// first; where the system refuses them (no privilege) the unprivileged
// ICMP datagram socket, whose identifier the kernel chooses.
Status sendICMPEcho(const IPAddress& ip, std::chrono::milliseconds timeout, const StopSignal* cancel = nullptr);

// The 16-byte echo request: type, code, checksum (IPv4 only; the kernel
// fills in ICMPv6's), identifier, sequence and the payload "tanduchk".
std::array<uint8_t, 16> buildEchoRequest(bool v4, uint16_t id, uint16_t seq);
// RFC 1071 over data.
uint16_t internetChecksum(std::span<const uint8_t> data);
// Whether a received datagram (with or without its IPv4 header) is the reply
// to our request.
bool isMatchingEchoReply(std::span<const uint8_t> datagram, bool v4, uint16_t id, uint16_t seq);

}  // namespace korb
