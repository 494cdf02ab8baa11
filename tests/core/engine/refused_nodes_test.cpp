// What an adapter remembers of the nodes its engine refused, and the file it
// keeps of its last start that ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "core/engine/left_out_nodes.h"
#include "support/test_support.h"

namespace korb {
namespace {

ProxyNode node(const std::string& tag, const std::string& link) {
  ProxyNode n;
  n.name = "节点 " + tag;
  n.outboundTag = tag;
  n.link = link;
  return n;
}

std::vector<std::string> leftOutTags(RefusedNodes& memory, const std::string& engine,
                                     const std::vector<ProxyNode>& nodes) {
  LeftOutNodes leftOut;
  memory.leaveOutKnown("[Test]", engine, nodes, leftOut);
  std::vector<std::string> tags;
  for (const auto& n : nodes) {
    if (leftOut.has(n.outboundTag)) tags.push_back(n.outboundTag);
  }
  return tags;
}

TEST(RefusedNodes, ARefusalLastsUntilTheLinkOrTheEngineChanges) {
  using Tags = std::vector<std::string>;
  RefusedNodes memory;
  const std::vector<ProxyNode> nodes = {node("proxy-1", "vmess://good"), node("proxy-2", "trojan://bad"),
                                        node("proxy-3", "hy2://bad")};
  EXPECT_EQ(leftOutTags(memory, "xray A", nodes), Tags{});
  memory.remember(nodes[1], "cause 1");
  memory.remember(nodes[2], "cause 2");
  memory.remember(nodes[2], "cause 2 again");
  EXPECT_EQ(memory.size(), 2u);

  // The next start leaves both out at once, with the engine's reason.
  LeftOutNodes leftOut;
  memory.leaveOutKnown("[Test]", "xray A", nodes, leftOut);
  EXPECT_EQ(leftOut.text(),
            "内核拒绝的节点未使用: 节点 proxy-2 (proxy-2): cause 1；节点 proxy-3 (proxy-3): cause 2 again");

  // The node renamed or moved keeps its refusal; a new link is tried again.
  std::vector<ProxyNode> edited = nodes;
  edited[1].outboundTag = "proxy-9";
  edited[2].link = "hy2://mended";
  EXPECT_EQ(leftOutTags(memory, "xray A", edited), Tags{"proxy-9"});
  // The mended node's entry is gone: its old link is not tried on anyone.
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(leftOutTags(memory, "xray A", nodes), Tags{"proxy-2"});

  // Another engine file forgets every refusal.
  EXPECT_EQ(leftOutTags(memory, "xray B", nodes), Tags{});
  EXPECT_EQ(memory.size(), 0u);
}

TEST(RefusedNodes, TheEngineIsKnownByItsFile) {
  testing::TempDir dir;
  const std::string bin = dir.file("xray");
  ASSERT_TRUE(writeFileAtomic(bin, "v1", 0755));
  const std::string first = engineIdentity(bin);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(engineIdentity(bin), first);
  ASSERT_TRUE(writeFileAtomic(bin, "v2 longer", 0755));
  EXPECT_NE(engineIdentity(bin), first);
  EXPECT_EQ(engineIdentity(dir.file("none")), "");
}

TEST(LastRunFile, KeepsTheFileOfTheStartThatRanBesideIt) {
  testing::TempDir dir;
  LastRunFile last;
  EXPECT_EQ(last.path(), "");
  const std::string config = dir.file("xray.json");
  ASSERT_TRUE(writeFileAtomic(config, "ran", 0600));
  last.keep(config);
  ASSERT_EQ(last.path(), dir.file("xray.last.json"));
  // The next file replaces the engine's: the kept one is still the file
  // that ran.
  ASSERT_TRUE(writeFileAtomic(config, "refused", 0600));
  EXPECT_EQ(readFile(last.path()).value_or(""), "ran");
  last.keep(config);
  EXPECT_EQ(readFile(last.path()).value_or(""), "refused");
  struct stat st {};
  ASSERT_EQ(::stat(last.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An engine started again on the kept file: the engine's own file is that
// one once more, and the kept file stays for the next fallback.
TEST(LastRunFile, PutsTheFileThatRanBackAsTheEngines) {
  testing::TempDir dir;
  LastRunFile last;
  const std::string config = dir.file("config.yaml");
  EXPECT_FALSE(last.restore(config).has_value());
  ASSERT_TRUE(writeFileAtomic(config, "ran", 0600));
  last.keep(config);
  ASSERT_TRUE(writeFileAtomic(config, "refused", 0600));
  ASSERT_TRUE(last.restore(config));
  EXPECT_EQ(readFile(config).value_or(""), "ran");
  EXPECT_EQ(readFile(last.path()).value_or(""), "ran");
  EXPECT_FALSE(std::filesystem::exists(config + ".restore"));
  // The next file replaces the restored one without touching the kept one.
  ASSERT_TRUE(writeFileAtomic(config, "next", 0600));
  EXPECT_EQ(readFile(last.path()).value_or(""), "ran");
}

TEST(EngineRefusalText, TheLastLineInTheEnginesWords) {
  struct Case {
    std::string output;
    std::string text;
  } cases[] = {
      {"Xray 26.1.23\nFailed to start: main: failed to load config files > bad\n\n",
       "Failed to start: main: failed to load config files > bad"},
      {"time=\"x\" level=info msg=\"Start\"\ntime=\"x\" level=fatal msg=\"Parse config error: proxy 0: "
       "ParseAddr(\\\"a\\\"): bad\"\n",
       "Parse config error: proxy 0: ParseAddr(\"a\"): bad"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engineRefusalText(c.output), c.text) << c.output;
}

}  // namespace
}  // namespace korb
