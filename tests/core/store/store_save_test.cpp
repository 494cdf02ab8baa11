// Saves that write data.json piece by piece from the records themselves: the
// same bytes as the whole document encoded at once, the document as it was
// when the save began however the store changes beside it, and the old file
// whole when the disk fills up half way.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "core/store/store.h"
#include "support/forked.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::TempRoot;

// Nodes, a subscription whose node list alone spans many pieces, servers
// with links, groups with members and custom policies: every kind of list a
// save may stop inside.
void fillMany(StoreEdit& e, int nodes) {
  for (int i = 0; i < nodes; ++i) {
    ProxyNode n;
    n.name = "节点 " + std::to_string(i);
    n.protocol = "vless";
    n.link = "vless://0b4f8f6e-1c2d-4e5f-8a9b-" + std::to_string(100000000000 + i) + "@h" + std::to_string(i) +
             ".example.com:443?security=reality&sni=www.example.com#N" + std::to_string(i);
    n.enabled = i % 5 != 0;
    n.countryOverride = i % 3 == 0 ? "JP" : "";
    e.AddNode(n);
  }
  SubSource src;
  src.name = "机场";
  src.url = "https://sub.example.org/s?token=1";
  for (int k = 0; k < nodes; ++k) {
    SubNode sn;
    sn.name = "Tokyo " + std::to_string(k);
    sn.link = "trojan://pw" + std::to_string(k) + "@jp" + std::to_string(k) + ".example.net:443#T";
    sn.testResult = k % 2 ? "ok" : "";
    src.nodes.push_back(sn);
  }
  e.AddSubSource(src);
  e.AddSubSource(SubSource{.name = "空"});
  for (int s = 0; s < 3; ++s) {
    SelfHostedServer srv;
    srv.name = "vps" + std::to_string(s);
    srv.reservedPorts = {443, 8443};
    for (int l = 0; l < 40; ++l) {
      SelfHostedLink link;
      link.name = "l" + std::to_string(l);
      link.connection = {{"host", "h"}, {"port", std::to_string(l)}};
      srv.links.push_back(link);
    }
    e.AddSelfHostedServer(srv);
  }
  DeviceGroup g;
  g.name = "组";
  for (int m = 0; m < 200; ++m) g.members.push_back({"192.168.1." + std::to_string(m), "", "dev"});
  e.AddGroup(g);
  CustomPolicy p;
  p.name = "策略";
  for (int r = 0; r < 300; ++r) p.rules.push_back({"domain", "site" + std::to_string(r) + ".example", "proxy"});
  e.AddCustomPolicy(p);
}

size_t firstDifference(const std::string& a, const std::string& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

class StoreSave : public ::testing::Test {
 protected:
  TempRoot root;
  FakeClock clock{WallTime(std::chrono::seconds(1717200000))};
  std::string path = root.env()->fixed(kDataFilePath);

  std::string document(const Store& s) const {
    return s.Read([](const StoreData& d) { return encodeStoreData(d); });
  }
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dirName(path))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StoreSave, ThePiecesMakeTheWholeDocument) {
  auto s = NewStore(path, clock);
  s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { fillMany(e, 3000); });
  ASSERT_TRUE(s->Save());
  const std::string text = root.read(kDataFilePath);
  ASSERT_GT(text.size(), size_t{1} << 20);
  const std::string whole = document(*s);
  EXPECT_TRUE(text == whole) << "the texts part at byte " << firstDifference(text, whole);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"data.json"});

  // What the router wrote, it reads back as it was.
  StoreData back;
  ASSERT_TRUE(decodeStoreData(text, back));
  EXPECT_TRUE(back == s->Read([](const StoreData& d) { return d; }));
}

// The traffic loop and the deploys change records while a save of a large
// store is on its way to the disk. They go on between its pieces, and the
// file shows the store as it was when the save began: every node with the
// same count, the source with the error of that same moment.
TEST_F(StoreSave, ChangesBesideASaveStayOutOfIt) {
  auto s = NewStore(path, clock);
  s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { fillMany(e, 3000); });
  std::vector<NodeTraffic> everyNode;
  for (const ProxyNode& n : s->GetNodes()) everyNode.push_back({n.outboundTag, 1, 0, 1});
  const int32_t source = s->GetSubSources().at(0).id;

  int overlapped = 0;
  std::atomic<int> changes{0};  // as many as every node's count
  for (int round = 0; round < 20 && overlapped < 3; ++round) {
    std::atomic<bool> saving{true};
    std::thread beside([&] {
      while (saving.load()) {
        s->editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) {
          const int n = changes.load() + 1;
          e.AccumulateNodeTraffic(everyNode);
          e.UpdateSubSource(source, [&](SubSource& src) { src.lastError = std::to_string(n); });
          changes.store(n);
        });
      }
    });
    const int atStart = changes.load();
    ASSERT_TRUE(s->Save());
    const int atEnd = changes.load();
    saving.store(false);
    beside.join();
    if (atEnd > atStart) ++overlapped;

    StoreData d;
    ASSERT_TRUE(decodeStoreData(root.read(kDataFilePath), d));
    const int64_t count = d.nodes.front().totalUpload;
    for (const ProxyNode& n : d.nodes) ASSERT_EQ(n.totalUpload, count) << "round " << round << ", node " << n.id;
    EXPECT_EQ(d.subSources.front().lastError, count == 0 ? "" : std::to_string(count)) << "round " << round;
    EXPECT_EQ(d.subSources.front().nodes.size(), 3000u);
  }
  EXPECT_GT(overlapped, 0) << "no change came while a save ran";
}

// A change that takes a record out from under a save (none of the service's
// unsaved changes do) makes it begin again rather than write a list with a
// record twice or missing.
TEST_F(StoreSave, ARecordTakenOutUnderASaveMakesItBeginAgain) {
  auto s = NewStore(path, clock);
  s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { fillMany(e, 3000); });
  std::atomic<bool> saving{true};
  std::thread beside([&] {
    while (saving.load()) {
      // The first node goes to the end under a new ID: the IDs stay a run.
      s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) {
        ProxyNode first = e.data().nodes.front();
        e.DeleteNode(first.id);
        e.AddNode(first);
      });
    }
  });
  for (int round = 0; round < 5; ++round) ASSERT_TRUE(s->Save());
  saving.store(false);
  beside.join();

  StoreData d;
  ASSERT_TRUE(decodeStoreData(root.read(kDataFilePath), d));
  ASSERT_EQ(d.nodes.size(), 3000u);
  for (size_t i = 1; i < d.nodes.size(); ++i) ASSERT_EQ(d.nodes[i].id, d.nodes[i - 1].id + 1) << "at " << i;
  EXPECT_EQ(d.nextNodeId, d.nodes.back().id + 1);
}

// A small tmpfs fills up half way through a save: the save fails with the
// disk's error, data.json is the old document byte for byte, no temp file
// stays, and a change saved through update is taken back.
TEST_F(StoreSave, AFullDiskLeavesTheOldFileWhole) {
  const std::string dir = root.at("/etc/tandu-proxy");
  auto out = testing::inMountNamespace([&]() -> std::string {
    if (auto st = makeDirs(dir); !st) return "SKIP " + st.error().message();
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      return strf("SKIP mount tmpfs: %s", errnoText(errno));
    }
    std::string failed;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failed += what + "\n";
    };
    auto s = NewStore(path, clock);
    s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { fillMany(e, 50); });
    check(s->Save().has_value(), "the small document fits");
    const std::string old = *readFile(path);

    s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { fillMany(e, 1500); });
    auto st = s->Save();
    check(!st.has_value(), "a save larger than the disk fails");
    if (!st) check(st.error().message().ends_with("no space left on device"), "the error: " + st.error().message());
    check(*readFile(path) == old, "data.json is the old document");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    check(names == std::vector<std::string>{"data.json"}, "no temp file stays: " + ::testing::PrintToString(names));

    const size_t sources = s->GetSubSources().size();
    auto updated = s->update([](StoreEdit& e) -> Status {
      e.AddSubSource(SubSource{.name = "more"});
      return {};
    });
    check(!updated.has_value() && updated.error().find<NotSaved>() != nullptr, "the update reports NotSaved");
    check(s->GetSubSources().size() == sources, "the update's change is taken back");
    check(*readFile(path) == old, "data.json is still the old document");
    return failed;
  });
  if (!out) GTEST_SKIP() << "no mount namespace here: " << out.error().message();
  if (out->starts_with("SKIP ")) GTEST_SKIP() << out->substr(5);
  EXPECT_EQ(*out, "");
}

}  // namespace
}  // namespace korb
