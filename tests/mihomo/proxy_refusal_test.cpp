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
      // The check ("-t") logs the error alone.
      {R"(time="2026-01-01T00:00:00+08:00" level=error msg="proxy 1: unsupport proxy type: x")", 0,
       "unsupport proxy type: x"},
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

// A listener's refusal reads as a proxy's; the file without its listeners
// is what the engine's check is asked about.
TEST(MihomoProxyRefusal, TheListenersOfAFileAreCountedAndCanBeTakenOut) {
  struct Case {
    std::string name;
    std::string doc;
    size_t listeners;
    std::string without;
  } cases[] = {
      {"between other keys",
       "dns:\n  enable: true\nlisteners:\n  - name: internal-mixed\n    port: 7890\n    type: mixed\n"
       "  - listen: 0.0.0.0\n    name: lan-http\nmode: rule\n",
       2, "dns:\n  enable: true\nmode: rule\n"},
      {"first and last", "listeners:\n  - name: a\n", 1, ""},
      {"an empty list", "listeners: []\nmode: rule\n", 0, "mode: rule\n"},
      {"none", "mode: rule\nproxies:\n  - name: listeners\n", 0, "mode: rule\nproxies:\n  - name: listeners\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenerCount(c.doc), c.listeners) << c.name;
    EXPECT_EQ(withoutListeners(c.doc), c.without) << c.name;
  }
}

}  // namespace
}  // namespace korb::mihomo
