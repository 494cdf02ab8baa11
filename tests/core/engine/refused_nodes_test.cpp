// What an adapter remembers of the nodes its engine refused, and the file it
// keeps of its last start that ran: in this process, and on disk for the
// next one (a restarted service, the adapter an engine switch makes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/strf.h"
#include "core/engine/engine_memory.h"
#include "support/captured_log.h"
#include "support/forked.h"
#include "support/peak_memory.h"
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
  last.keep(config, std::nullopt);
  ASSERT_EQ(last.path(), dir.file("xray.last.json"));
  // The next file replaces the engine's: the kept one is still the file
  // that ran.
  ASSERT_TRUE(writeFileAtomic(config, "refused", 0600));
  EXPECT_EQ(readFile(last.path()).value_or(""), "ran");
  last.keep(config, std::nullopt);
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
  last.keep(config, std::nullopt);
  ASSERT_TRUE(writeFileAtomic(config, "refused", 0600));
  ASSERT_TRUE(last.restore(config));
  EXPECT_EQ(readFile(config).value_or(""), "ran");
  EXPECT_EQ(readFile(last.path()).value_or(""), "ran");
  EXPECT_FALSE(std::filesystem::exists(config + ".restore"));
  // The next file replaces the restored one without touching the kept one.
  ASSERT_TRUE(writeFileAtomic(config, "next", 0600));
  EXPECT_EQ(readFile(last.path()).value_or(""), "ran");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A restarted service (a new memory on the same file) leaves out what the
// engine refused before, and forgets what it would forget had it run on.
TEST(RefusedNodes, ARestartFindsTheRefusalsOnDisk) {
  using Tags = std::vector<std::string>;
  testing::TempDir dir;
  const std::string file = refusedNodesPathOf(dir.file("xray.json"));
  ASSERT_EQ(file, dir.file("xray.refused.json"));
  const std::vector<ProxyNode> nodes = {node("proxy-1", "vmess://good"), node("proxy-2", "trojan://pw@bad:443"),
                                        node("proxy-3", "hy2://auth@bad:443")};
  auto restarted = [&] {
    auto memory = std::make_unique<RefusedNodes>();
    memory->open(file);
    return memory;
  };

  auto before = restarted();
  EXPECT_EQ(leftOutTags(*before, "xray A", nodes), Tags{});
  EXPECT_FALSE(fileExists(file));
  before->remember(nodes[1], "cause 1");
  before->remember(nodes[2], "cause 2");
  // Readable by the service alone, and holding no link, only its digest.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readFile(file).value_or("").find("bad:443"), std::string::npos) << readFile(file).value_or("");

  auto after = restarted();
  LeftOutNodes leftOut;
  after->leaveOutKnown("[Test]", "xray A", nodes, leftOut);
  EXPECT_EQ(leftOut.text(), "内核拒绝的节点未使用: 节点 proxy-2 (proxy-2): cause 1；节点 proxy-3 (proxy-3): cause 2");

  // A changed link is tried again, and the next restart knows it.
  std::vector<ProxyNode> edited = nodes;
  edited[2].link = "hy2://auth@mended:443";
  EXPECT_EQ(leftOutTags(*after, "xray A", edited), Tags{"proxy-2"});
  EXPECT_EQ(leftOutTags(*restarted(), "xray A", nodes), Tags{"proxy-2"});
  // So is every node under another engine executable.
  EXPECT_EQ(leftOutTags(*restarted(), "xray B", nodes), Tags{});
  EXPECT_EQ(restarted()->size(), 0u);
}

// A record that is not what this code writes is set aside and trusted in
// nothing; the next refusal writes a good one again.
TEST(RefusedNodes, ARecordThatCannotBeReadIsSetAsideAndNotTrusted) {
  const std::vector<ProxyNode> nodes = {node("proxy-1", "vmess://good"), node("proxy-2", "trojan://bad")};
  const std::string good = [&] {
    testing::TempDir dir;
    RefusedNodes memory;
    memory.open(dir.file("xray.refused.json"));
    LeftOutNodes leftOut;
    memory.leaveOutKnown("[Test]", "xray A", nodes, leftOut);
    memory.remember(nodes[1], "cause");
    return readFile(dir.file("xray.refused.json")).value_or("");
  }();
  ASSERT_NE(good, "");
  const std::string cases[] = {
      "{\"engine\":\"xray A\",\"refused\":[{\"link\":",  // cut short
      "[\"xray A\"]",
      "{\"engine\":7,\"refused\":[]}",
      "{\"engine\":\"xray A\",\"refused\":{}}",
      good.substr(0, good.find("\"link\":\"") + 8) + "zz" + good.substr(good.find("\"link\":\"") + 10),
      std::string(1 << 21, ' ') + good,  // larger than any record written here
  };
  for (const std::string& text : cases) {
    testing::TempDir dir;
    testing::CapturedLog log;
    const std::string file = dir.file("xray.refused.json");
    ASSERT_TRUE(writeFileAtomic(file, text, 0600));
    RefusedNodes memory;
    memory.open(file);
    EXPECT_EQ(memory.size(), 0u) << text.substr(0, 80);
    EXPECT_EQ(leftOutTags(memory, "xray A", nodes), std::vector<std::string>{}) << text.substr(0, 80);
    EXPECT_EQ(log.matching("无法解析").size(), 1u) << log.text();
    EXPECT_EQ(readFile(file + ".bad").value_or(""), text);
    memory.remember(nodes[1], "cause");
    EXPECT_EQ(readFile(file).value_or(""), good);
  }
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A record far past its bound (100 MB, on a router's flash) is refused by
// its size and moved aside whole: the start's memory does not grow with it,
// the .bad is the very file (an older .bad gives way), and the next start
// does not meet it.
TEST(EngineMemory, AnOversizedRecordIsMovedAsideUnread) {
  struct Case {
    const char* name;
    std::string (*record)(const std::string& config);
    std::function<void(const std::string& config)> open;
  } cases[] = {
      {"refused nodes", refusedNodesPathOf, [](const std::string& c) { RefusedNodes().open(refusedNodesPathOf(c)); }},
      {"kept file's record", lastRunRecordPathOf, [](const std::string& c) { LastRunFile().open(c); }},
  };
  constexpr off_t kSize = 100'000'000;
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string config = dir.file("xray.json"), record = c.record(config);
    ASSERT_TRUE(writeFile(record + ".bad", "an older one", 0600));
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: the disk holds none of it
    ::close(fd);
    const ino_t inode = inodeOf(record);

    auto rise = testing::runForked(nullptr, [&] {
      const pid_t self = ::getpid();
      testing::resetPeak(self);
      const int64_t rss = testing::procStatusKiB(self, "VmRSS");
      c.open(config);
      return std::to_string(testing::peakRise(self, rss));
    });
    ASSERT_TRUE(rise) << c.name << ": " << rise.error().message();
    EXPECT_LT(std::stoll(*rise), testing::riseBound(4 * testing::kMiB)) << c.name;
    EXPECT_FALSE(fileExists(record)) << c.name;
    EXPECT_EQ(inodeOf(record + ".bad"), inode) << c.name;

    testing::CapturedLog log;
    c.open(config);
    EXPECT_EQ(log.matching("无法解析").size(), 0u) << c.name << "\n" << log.text();
    EXPECT_EQ(inodeOf(record + ".bad"), inode) << c.name;
  }
}

// A source of a thousand nodes the engine refuses costs as many starts, but
// the memory holds no more than its bound, and what it knew first stays.
TEST(RefusedNodes, KeepsWhatItKnewFirstPastItsBound) {
  std::vector<ProxyNode> nodes;
  for (size_t i = 0; i < RefusedNodes::kMaxEntries + 8; ++i) {
    nodes.push_back(node(strf("proxy-%d", static_cast<int64_t>(i + 1)), strf("trojan://pw@b%d:443", int64_t(i))));
  }
  RefusedNodes memory;
  EXPECT_EQ(leftOutTags(memory, "xray A", nodes), std::vector<std::string>{});
  for (const ProxyNode& n : nodes) memory.remember(n, "cause");
  EXPECT_EQ(memory.size(), RefusedNodes::kMaxEntries);
  const auto tags = leftOutTags(memory, "xray A", nodes);
  ASSERT_EQ(tags.size(), RefusedNodes::kMaxEntries);
  EXPECT_EQ(tags.front(), "proxy-1");
  EXPECT_EQ(tags.back(), strf("proxy-%d", static_cast<int64_t>(RefusedNodes::kMaxEntries)));
}

// A restarted service finds the kept file and the LAN proxy it was written
// with, as the process that kept it knew them.
TEST(LastRunFile, ARestartFindsTheKeptFileAndItsLanProxy) {
  testing::TempDir dir;
  const std::string config = dir.file("mihomo.yaml");
  const HttpProxy lan{.enabled = true, .listenAddr = "0.0.0.0", .port = 18118, .outboundTag = "proxy-2"};
  ASSERT_TRUE(writeFileAtomic(config, "ran with the LAN proxy", 0600));
  LastRunFile before;
  before.keep(config, lan);
  EXPECT_EQ(before.httpProxy(), lan);
  EXPECT_EQ(modeOf(lastRunRecordPathOf(config)), 0600u);
  EXPECT_EQ(lastRunRecordPathOf(config), dir.file("mihomo.last.meta.json"));

  LastRunFile after;
  after.open(config);
  EXPECT_EQ(after.path(), dir.file("mihomo.last.yaml"));
  EXPECT_EQ(after.httpProxy(), lan);
  ASSERT_TRUE(writeFileAtomic(config, "refused", 0600));
  ASSERT_TRUE(after.restore(config));
  EXPECT_EQ(readFile(config).value_or(""), "ran with the LAN proxy");

  // Kept again without one: the next restart knows that too.
  before.keep(config, std::nullopt);
  LastRunFile again;
  again.open(config);
  EXPECT_EQ(again.path(), dir.file("mihomo.last.yaml"));
  EXPECT_EQ(again.httpProxy(), std::nullopt);
}

// A kept file is run after a restart only when its record vouches for that
// very content.
TEST(LastRunFile, AKeptFileItsRecordDoesNotVouchForIsNotRun) {
  struct Case {
    std::string name;
    std::function<void(const std::string& config)> spoil;
  } cases[] = {
      {"no record (kept by an older build)", [](const std::string& c) { ::unlink(lastRunRecordPathOf(c).c_str()); }},
      {"a record cut short",
       [](const std::string& c) { ASSERT_TRUE(writeFileAtomic(lastRunRecordPathOf(c), "{\"sha256\":", 0600)); }},
      {"a record of another file (killed between the two writes)",
       [](const std::string& c) { ASSERT_TRUE(writeFileAtomic(lastRunPathOf(c), "another file", 0600)); }},
      {"no kept file", [](const std::string& c) { ::unlink(lastRunPathOf(c).c_str()); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::CapturedLog log;
    const std::string config = dir.file("xray.json");
    ASSERT_TRUE(writeFileAtomic(config, "ran", 0600));
    LastRunFile before;
    before.keep(config, HttpProxy{.enabled = true, .port = 18118});
    c.spoil(config);
    LastRunFile after;
    after.open(config);
    EXPECT_EQ(after.path(), "") << c.name;
    EXPECT_EQ(after.httpProxy(), std::nullopt) << c.name;
    EXPECT_FALSE(after.restore(config).has_value()) << c.name;
  }
}

// What a service killed in the middle of a step leaves beside the engine's
// file goes at the next start, and nothing else does.
TEST(EngineLeftovers, TheSweepTakesTempCheckAndRestoreFiles) {
  testing::TempDir dir;
  const std::string config = dir.file("mihomo.yaml");
  const std::vector<std::string> leftovers = {config + ".check", config + ".restore", config + ".tmp-0123456789abcdef",
                                              dir.file("mihomo.refused.json.tmp-00c0ffee00c0ffee"),
                                              dir.file("mihomo.last.meta.json.tmp-00c0ffee00c0ffee")};
  const std::vector<std::string> kept = {config, dir.file("mihomo.last.yaml"), dir.file("mihomo.refused.json"),
                                         dir.file("mihomo.last.meta.json"), config + ".bak"};
  // Written plainly: a replacement would sweep its own path's temp files.
  for (const auto& f : leftovers) ASSERT_TRUE(writeFile(f, "credentials", 0600));
  for (const auto& f : kept) ASSERT_TRUE(writeFile(f, "kept", 0600));
  testing::CapturedLog log;
  EXPECT_EQ(sweepEngineLeftovers(config), static_cast<int>(leftovers.size()));
  for (const auto& f : leftovers) EXPECT_FALSE(fileExists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fileExists(f)) << f;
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
