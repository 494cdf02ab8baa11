#include "core/system/own_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korb {
namespace {

TEST(OwnAddresses, RefusedRangesHoldLoopbackAndEachOwnAddress) {
  const std::vector<std::string> fixed = {"0.0.0.0/8", "127.0.0.0/8", "::/128", "::1/128", "fe80::/10"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> out = fixed;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  EXPECT_EQ(relayRefusedRanges({}), fixed);
  // Loopback ones are in the fixed ranges already; text that is no address
  // is passed over; IPv6 is written in its one canonical form.
  EXPECT_EQ(relayRefusedRanges({"127.0.0.1", "::1", "192.168.1.1", "2001:DB8:0::7", "eth0", ""}),
            with({"192.168.1.1/32", "2001:db8::7/128"}));
}

TEST(OwnAddresses, ListHoldsLoopbackOnceAndNoLinkLocal) {
  const auto own = listOwnAddresses();
  EXPECT_EQ(std::count(own.begin(), own.end(), "127.0.0.1"), 1);
  for (const auto& a : own) EXPECT_FALSE(a.starts_with("fe80:")) << a;
}

TEST(OwnAddresses, LoopbackOnlyListeners) {
  struct Case {
    const char* listen;
    bool loopbackOnly;
  } cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true},       {"[::1]", true}, {"0.0.0.0", false},
      {"::", false},       {"[::]", false},      {"10.0.0.1", false}, {"", false},     {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listensOnLoopbackOnly(c.listen), c.loopbackOnly) << c.listen;
}

}  // namespace
}  // namespace korb
