/*
 * Checks how stored tags become engine tags and which exit is taken by default. The first two
 * tests cover the escaping and the property it serves, that no engine tag is a prefix of another.
 * The third gives chooseDefaultExit a node list, a record of written and refused outbounds and a
 * collector for lost exits, then compares the chosen target, the recorded note and the log.
 */
#include "xray/xray_exits.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"

namespace korb {
namespace {

TEST(XrayEngineTag, Form) {
  EXPECT_EQ(xrayEngineTag("proxy-1"), "[proxy-1]");
  EXPECT_EQ(xrayEngineTag(""), "[]");
  EXPECT_EQ(xrayEngineTag("a]b\\c"), "[a\\]b\\\\c]");
}

// The engine matches selectors by prefix: no engine tag may be a prefix of
// another one, whatever the stored tags hold. Every stored tag of up to three
// characters from an alphabet with the brackets and the escape character.
TEST(XrayEngineTag, NoTagIsAPrefixOfAnother) {
  std::vector<std::string> stored = {""};
  for (size_t begin = 0, length = 0; length < 3; ++length) {
    // The end is fixed before the vector grows, so each round extends only the strings of the
    // previous length: 1 + 4 + 16 + 64 = 85 in all. Indices stay valid when push_back moves the
    // storage; iterators would not.
    const size_t end = stored.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : {'a', '[', ']', '\\'}) stored.push_back(stored[i] + c);
    }
    begin = end;
  }
  stored.push_back("proxy-1");
  stored.push_back("proxy-10");
  stored.push_back("proxy-100");
  for (const auto& a : stored) {
    const std::string ta = xrayEngineTag(a);
    for (const auto& b : stored) {
      if (a == b) continue;
      EXPECT_FALSE(xrayEngineTag(b).starts_with(ta)) << "'" << a << "' / '" << b << "'";
    }
  }
}

ProxyNode node(int32_t id, bool isDefault, bool enabled = true) {
  ProxyNode n;
  n.id = id;
  n.outboundTag = "proxy-" + std::to_string(id);
  n.isDefault = isDefault;
  n.enabled = enabled;
  return n;
}

TEST(XrayDefaultExit, FallsToTheFirstUsableNodeThenToBlock) {
  struct Case {
    const char* name;
    std::vector<ProxyNode> used;
    std::vector<std::string> written;
    RuleTarget want;
    const char* note;  // "" when nothing was lost
  } cases[] = {
      {"default node written",
       {node(1, false), node(2, true)},
       {"proxy-1", "proxy-2"},
       {"outboundTag", "[proxy-2]"},
       ""},
      {"first enabled without a default",
       {node(1, false, false), node(2, false)},
       {"proxy-1", "proxy-2"},
       {"outboundTag", "[proxy-2]"},
       ""},
      {"default node refused",
       {node(1, false, false), node(2, true), node(3, false)},
       {"proxy-1", "proxy-3"},
       {"outboundTag", "[proxy-3]"},
       "默认出口 proxy-2 不可用（端口无效: 0），改用 proxy-3"},
      {"nothing usable",
       {node(2, true)},
       {},
       {"outboundTag", "block"},
       "默认出口 proxy-2 不可用（端口无效: 0），改用 block（阻断）"},
      {"no node at all", {}, {}, {"outboundTag", "block"}, ""},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    XrayNodeOutbounds written;
    for (const auto& t : c.written) written.written(t);
    // proxy-2 is refused in every case, even where it was also written: there the written record
    // decides and nothing counts as lost. Where proxy-2 is the default and was not written, the
    // note quotes this reason.
    written.refused("proxy-2", "端口无效: 0");
    LostExits lost("[Xray]");
    auto exit = chooseDefaultExit(c.used, written, lost);
    EXPECT_EQ(exit.target, c.want) << c.name;
    if (*c.note) {
      EXPECT_EQ(lost.entries(), std::vector<std::string>{c.note}) << c.name;
      EXPECT_TRUE(log.contains(std::string("[Xray] ") + c.note)) << c.name;
    } else {
      EXPECT_TRUE(lost.entries().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korb
