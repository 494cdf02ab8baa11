// The ports Xray listens on under a Config: the transparent proxy (TCP and
// UDP), DNS, the statistics API and the internal HTTP proxy.
#pragma once

#include <cstdint>
#include <vector>

namespace korb {

struct Config;

std::vector<int64_t> xrayReservedPorts(const Config& cfg);

}  // namespace korb
