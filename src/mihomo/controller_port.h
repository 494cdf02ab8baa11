// The port of a mihomo listener address as config.json writes it
// (":9090", "127.0.0.1:9090", "[::1]:9090").
#pragma once

#include <cstdint>
#include <string_view>

namespace korb {

// The port number, or 0 when the text names none (empty text, a bare host,
// an IPv6 address without brackets).
int64_t parsePortOrZero(std::string_view address);

}  // namespace korb
