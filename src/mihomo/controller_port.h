// The port of a mihomo listener address as config.json writes it
// (":9090", "127.0.0.1:9090", "[::1]:9090"), and the ports mihomo holds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korb {

// The port number, or 0 when the text names none (empty text, a bare host,
// an IPv6 address without brackets).
int64_t parsePortOrZero(std::string_view address);

struct Config;

// The ports mihomo listens on under a Config: the transparent proxy (TCP and
// UDP), DNS, the mixed listener and the controller.
std::vector<int64_t> mihomoReservedPorts(const Config& cfg);

}  // namespace korb
