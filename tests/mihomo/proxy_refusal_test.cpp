// mihomo's refusal of a file over one proxy, read back to the node of that
// entry through the order the file was written in.
#include "mihomo/proxy_refusal.h"

#include <gtest/gtest.h>

namespace korb::mihomo {
namespace {

TEST(MihomoProxyRefusal, TheProxyCountedGivesItsNodeAndTheCause) {
  // The file's entries came from the nodes at these places, in this order.
  const std::vector<uint32_t> entries = {4, 0, 7};
  const std::string fatal = R"(time="2026-01-01T00:00:00+08:00" level=fatal msg="Parse config error: )";
  struct Case {
    std::string output;
    int place;  // -1: no node
    std::string reason;
  } cases[] = {
      {fatal + R"(proxy 2: snell version error: 4")" + "\n", 7, "snell version error: 4"},
      {"level=info msg=\"Start\"\n" + fatal + R"(proxy 0: parse host key :ssh: no key found \"k\"")", 4,
       "parse host key :ssh: no key found \"k\""},
      {fatal + "proxy 1: ", 0, "无法创建代理"},
      // Counts past the list, other parts of the file, near misses.
      {fatal + R"(proxy 3: x")", -1, ""},
      {fatal + R"(proxy 99999999999: x")", -1, ""},
      {fatal + R"(proxy group[0]: 'group-1' missing proxies")", -1, ""},
      {fatal + R"(proxy -1: x")", -1, ""},
      {fatal + R"(proxy 1 x")", -1, ""},
      {fatal + R"(rules[0] [MATCH,proxy-1] error: proxy [proxy-1] not found")", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    auto got = refusedMihomoProxy(c.output, entries);
    if (c.place < 0) {
      EXPECT_FALSE(got.has_value()) << c.output;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.output;
    EXPECT_EQ(got->place, static_cast<uint32_t>(c.place)) << c.output;
    EXPECT_EQ(got->reason, c.reason) << c.output;
  }
}

}  // namespace
}  // namespace korb::mihomo
