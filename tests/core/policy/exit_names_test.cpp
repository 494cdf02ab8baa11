/*
 * Three separate tests, each comparing a small collection with what it must answer after a fixed
 * run of calls. The first sends the same written, refused and withdrawn calls to a NodeExitNames
 * built over a node list and to one built without nodes, then asks both about the same tags. The
 * second moves a note from a held-back LostExits into a live one. The third fills a ServerDomains,
 * which is finished before it is read.
 */
#include "core/policy/exit_names.h"

#include <gtest/gtest.h>

#include "core/policy/server_domains.h"
#include "support/captured_log.h"

namespace korb {
namespace {

ProxyNode tagged(std::string tag) {
  ProxyNode n;
  n.outboundTag = std::move(tag);
  return n;
}

// A build's names found through its nodes' places answer as names kept as
// texts do, for the nodes' tags and for any other.
TEST(NodeExitNames, IndexedAndTextNamesAgree) {
  // Two nodes share proxy-1, so the indexed form must answer for a tag found at two places in the
  // list.
  const std::vector<ProxyNode> nodes = {tagged("proxy-1"), tagged("proxy-2"), tagged("proxy-1"), tagged("proxy-3")};
  NodeExitNames indexed(nodes, allNodePlaces(nodes));
  NodeExitNames texts;
  auto both = [&](auto&& change) {
    change(indexed);
    change(texts);
  };
  EXPECT_TRUE(indexed.empty());
  both([](NodeExitNames& n) { n.written("proxy-1"); });
  both([](NodeExitNames& n) { n.refused("proxy-1", "ignored: a node with the tag is written"); });
  both([](NodeExitNames& n) { n.refused("proxy-2", "端口无效: 0"); });
  both([](NodeExitNames& n) { n.refused("proxy-2", "the first reason stays"); });
  both([](NodeExitNames& n) { n.written("proxy-3"); });
  both([](NodeExitNames& n) { n.withdrawn("proxy-3", "前置节点 proxy-2 不可用"); });
  both([](NodeExitNames& n) { n.written("direct"); });  // not a node's tag
  for (const char* tag : {"proxy-1", "proxy-2", "proxy-3", "direct", "proxy-9", ""}) {
    EXPECT_EQ(indexed.has(tag), texts.has(tag)) << tag;
    EXPECT_EQ(indexed.whyMissing(tag), texts.whyMissing(tag)) << tag;
  }
  EXPECT_TRUE(indexed.has("proxy-1"));
  EXPECT_EQ(indexed.whyMissing("proxy-2"), "端口无效: 0");
  EXPECT_EQ(indexed.whyMissing("proxy-9"), "没有启用的节点使用此标签");
  EXPECT_FALSE(indexed.empty());
  both([](NodeExitNames& n) {
    n.withdrawn("proxy-1", "x");
    n.withdrawn("direct", "x");
  });
  // Only proxy-1 and direct are withdrawn just above, so empty also shows that proxy-3 left with
  // its own withdrawal and that the refused proxy-2 never counted as present.
  EXPECT_TRUE(indexed.empty());
  EXPECT_TRUE(texts.empty());
}

// Notes held back are logged and entered when passed on, after those noted
// meanwhile.
TEST(LostExits, HeldBackNotesComeWhenPassedOn) {
  testing::CapturedLog log;
  LostExits lost("[Mihomo]");
  LostExits held = LostExits::heldBack();
  held.note("内网 HTTP 代理的出口", "proxy-3", "链接无法解析", "REJECT");
  EXPECT_TRUE(held.entries().empty());
  EXPECT_FALSE(log.contains("proxy-3"));
  lost.note("设备组 a 的出口", "proxy-2", "端口无效: 0", "REJECT");
  held.passOn(lost);
  EXPECT_EQ(lost.entries(),
            (std::vector<std::string>{"设备组 a 的出口 proxy-2 不可用（端口无效: 0），改用 REJECT",
                                      "内网 HTTP 代理的出口 proxy-3 不可用（链接无法解析），改用 REJECT"}));
  // One line per note: passing on logs proxy-3 once, under the prefix of the receiving object.
  EXPECT_EQ(log.matching("[Mihomo] ").size(), 2u);
}

TEST(ServerDomains, SortedOnceAndFound) {
  ServerDomains d;
  for (const char* name : {"b.example", "", "a.example", "b.example", "c.example"}) d.add(name);
  d.finish();
  // Five adds leave three names, as the empty one and the second b.example are dropped.
  EXPECT_EQ(std::vector<std::string_view>(d.begin(), d.end()),
            (std::vector<std::string_view>{"a.example", "b.example", "c.example"}));
  EXPECT_TRUE(d.contains("b.example"));
  EXPECT_FALSE(d.contains("b.exampl"));
  EXPECT_FALSE(ServerDomains().contains(""));
  EXPECT_EQ(ServerDomains({"z", "y", "z"}).size(), 2u);
}

}  // namespace
}  // namespace korb
