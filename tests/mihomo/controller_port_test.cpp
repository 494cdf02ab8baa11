/*
 * Runs parsePortOrZero over a table of addresses: a numeric port after the host or closing bracket
 * is returned, while a bare IPv6 address, a missing port or trailing text gives 0.
 */
#include "mihomo/controller_port.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(ControllerPort, PortOfEveryAddressFormOrZero) {
  struct Case {
    const char* address;
    int64_t port;
  } cases[] = {
      {":9090", 9090},
      {"127.0.0.1:9090", 9090},
      {"[::1]:9090", 9090},
      {"0.0.0.0:10090", 10090},
      {"::1", 0},
      {"localhost", 0},
      {"", 0},
      {":", 0},
      {":abc", 0},
      {"host:abc", 0},
      {"[::1]", 0},
      {"a:b:c", 0},
      {"[::1]:9090x", 0},
      {"host]:80", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortOrZero(c.address), c.port) << c.address;
}

}  // namespace
}  // namespace korb
