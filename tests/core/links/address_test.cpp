#include "core/links/address.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(SplitAddressPort, Cases) {
  struct Case {
    const char* in;
    HostPort want;
  } cases[] = {
      {"", {"", "443"}},
      {"  h.example  ", {"h.example", "443"}},
      {"h:8443", {"h", "8443"}},
      {"h:", {"h", ""}},
      {"h:8443/path?x=1#n", {"h", "8443"}},
      {"h:8443#n", {"h", "8443"}},
      {"h?x#y", {"h", "443"}},
      {"[2001:db8::1]:8443", {"2001:db8::1", "8443"}},
      {"[2001:db8::1]", {"2001:db8::1", "443"}},
      {"[2001:db8::1]x", {"2001:db8::1", "443"}},
      {"[2001:db8::1", {"", "443"}},
      {"2001:db8::1", {"2001:db8::1", "443"}},
      {":8443", {"", "8443"}},
      {"/path", {"", "443"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAddressPort(c.in, "443"), c.want) << c.in;
}

// The plain split most link forms use, on the texts where it parts ways with
// splitAddressPort: brackets stay, nothing is cut off, no default port.
TEST(SplitAtLastColon, Cases) {
  struct Case {
    const char* in;
    std::optional<HostPort> want;
  } cases[] = {
      {"h:8443", HostPort{"h", "8443"}},
      {"h:", HostPort{"h", ""}},
      {":8443", HostPort{"", "8443"}},
      {"[2001:db8::1]:8443", HostPort{"[2001:db8::1]", "8443"}},
      {"2001:db8::1", HostPort{"2001:db8:", "1"}},
      {"h:8443/path?x=1#n", HostPort{"h", "8443/path?x=1#n"}},
      {" h:1 ", HostPort{" h", "1 "}},
      {"h.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAtLastColon(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korb
