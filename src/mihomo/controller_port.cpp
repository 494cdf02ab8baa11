/*
 * Reads ports out of address text, with 0 standing for no readable port, and gathers the ports of
 * one Config.
 */
#include "mihomo/controller_port.h"

#include <algorithm>

#include "base/net_addr.h"
#include "core/app/config.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

int64_t decimalOrZero(std::string_view text) { return parseDecimalInt64(text).value_or(0); }

}  // namespace

int64_t parsePortOrZero(std::string_view address) {
  if (address.empty()) return 0;
  if (address.front() == ':') return decimalOrZero(address.substr(1));
  // Several colons without a bracket mean a bare IPv6 address, whose last group must not pass for
  // a port: "fe80::1" gives 0, "[::1]:9090" gives 9090.
  if (std::count(address.begin(), address.end(), ':') < 2 || address.front() == '[') {
    if (auto hp = splitHostPort(address)) return decimalOrZero(hp->port);
    auto colon = address.rfind(':');
    return colon == std::string_view::npos ? 0 : decimalOrZero(address.substr(colon + 1));
  }
  return 0;
}

std::vector<int64_t> mihomoReservedPorts(const Config& cfg) {
  // Widened before the addition; the controller's entry may be 0.
  return {cfg.clash.tproxyPort, int64_t{cfg.clash.tproxyPort} + 1, cfg.clash.dnsPort, cfg.clash.mixedPort,
          parsePortOrZero(cfg.clash.externalController)};
}

}  // namespace korb
