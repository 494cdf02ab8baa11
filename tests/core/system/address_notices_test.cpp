/*
 * Checks which routing-socket messages count as a change of address, first on messages built byte
 * by byte and then on those the kernel sends. The built messages go straight to
 * countsAsAddressNotice(), so its edge cases need no privileges. The second test opens an
 * AddressNotices inside a network namespace, changes addresses there and reads the outcome of
 * wait(). Its steps share one socket and must stay in order, since each wait takes the notice of
 * the change just before it.
 */
#include "core/system/address_notices.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "support/netns.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using Wait = AddressNotices::Wait;

// One routing-socket message about an address, as the kernel lays it out.
std::vector<unsigned char> addressMessage(uint16_t type, const char* address) {
  unsigned char bytes[16] = {0};
  const bool v6 = std::strchr(address, ':') != nullptr;
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, address, bytes), 1) << address;
  const size_t addrLen = v6 ? 16 : 4;
  // For IPv4 this is 24 bytes of headers plus RTA_SPACE(4) = 8, so 32; for IPv6 it is 24 + 20 =
  // 44.
  std::vector<unsigned char> out(NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg))) + RTA_SPACE(addrLen));
  nlmsghdr head{};
  head.nlmsg_len = static_cast<uint32_t>(out.size());
  head.nlmsg_type = type;
  std::memcpy(out.data(), &head, sizeof(head));
  ifaddrmsg ifa{};
  ifa.ifa_family = v6 ? AF_INET6 : AF_INET;
  std::memcpy(out.data() + NLMSG_HDRLEN, &ifa, sizeof(ifa));
  rtattr attr{};
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(addrLen));
  attr.rta_type = IFA_ADDRESS;
  const size_t at = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  std::memcpy(out.data() + at, &attr, sizeof(attr));
  // The address follows the 4-byte attribute header, so it starts at 24 + 4 = 28.
  std::memcpy(out.data() + at + RTA_LENGTH(0), bytes, addrLen);
  return out;
}

TEST(AddressNotices, WhichMessagesCount) {
  struct Case {
    const char* name;
    std::vector<unsigned char> message;
    bool counts;
  } cases[] = {
      {"IPv4 address added", addressMessage(RTM_NEWADDR, "100.64.0.9"), true},
      {"IPv4 address deleted", addressMessage(RTM_DELADDR, "100.64.0.9"), true},
      {"IPv4 link-local (refused only as an own address)", addressMessage(RTM_NEWADDR, "169.254.1.1"), true},
      {"IPv6 global", addressMessage(RTM_NEWADDR, "2001:db8::9"), true},
      {"IPv6 link-local", addressMessage(RTM_NEWADDR, "fe80::1"), false},
      {"IPv6 link-local at the range's end", addressMessage(RTM_DELADDR, "febf::1"), false},
      {"IPv6 just past link-local", addressMessage(RTM_NEWADDR, "fec0::1"), true},
      {"a link, not an address", addressMessage(RTM_NEWLINK, "100.64.0.9"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(countsAsAddressNotice(c.message), c.counts) << c.name;

  auto shortened = addressMessage(RTM_NEWADDR, "100.64.0.9");
  // Leaves 18 bytes while nlmsg_len still claims 32.
  shortened.resize(sizeof(nlmsghdr) + 2);
  EXPECT_FALSE(countsAsAddressNotice(shortened)) << "longer than what arrived";
  EXPECT_FALSE(countsAsAddressNotice({})) << "nothing";
}

// The kernel's own notices, in a namespace of the test's own: an address
// added or deleted ends a wait, a link-local one does not, and the stop
// ends any wait at once.
TEST(AddressNotices, TheKernelTellsOfAddressesThatCount) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.ip({"link", "add", "wan", "type", "veth", "peer", "name", "wanpeer"}));
  ASSERT_TRUE(ns.ip({"link", "set", "wan", "up"}));
  // The socket belongs to the namespace it was opened in.
  auto notices = ns.onThread([] { return std::make_unique<AddressNotices>(); });
  ASSERT_TRUE(notices->listening());
  StopSignal stop;
  // What bringing the link up announced (its IPv6 link-local address) is
  // taken and passed over.
  (void)notices->wait(stop, 200ms);

  ASSERT_TRUE(ns.ip({"addr", "add", "100.64.0.9/24", "dev", "wan"}));
  EXPECT_EQ(notices->wait(stop, 10s), Wait::Notice);
  // nodad skips duplicate address detection, which could hold back the kernel's notice. Without
  // it, Quiet might only mean that the notice had not come yet.
  ASSERT_TRUE(ns.ip({"addr", "add", "fe80::99/64", "dev", "wan", "nodad"}));
  EXPECT_EQ(notices->wait(stop, 300ms), Wait::Quiet);
  ASSERT_TRUE(ns.ip({"addr", "add", "2001:db8::9/64", "dev", "wan", "nodad"}));
  EXPECT_EQ(notices->wait(stop, 10s), Wait::Notice);
  ASSERT_TRUE(ns.ip({"addr", "del", "100.64.0.9/24", "dev", "wan"}));
  EXPECT_EQ(notices->wait(stop, 10s), Wait::Notice);

  stop.stop();
  const auto before = std::chrono::steady_clock::now();
  // The stop was given before this wait began, so it must be remembered and not just wake a
  // waiter. Returning within 5 s of a 60 s limit rules out a plain timeout.
  EXPECT_EQ(notices->wait(stop, 60s), Wait::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace korb
