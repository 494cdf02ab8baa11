#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/files.h"
#include "core/store/store.h"
#include "support/golden_file.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using korb::testing::TempRoot;

class StorePersistence : public ::testing::Test {
 protected:
  TempRoot root;
  FakeClock clock{WallTime(std::chrono::seconds(1717200000))};
  std::string path = root.env()->fixed(kDataFilePath);

  std::unique_ptr<Store> loaded(const std::string& json) {
    root.write(kDataFilePath, json);
    auto s = NewStore(path, clock);
    auto st = s->Load();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return s;
  }
  std::vector<std::string> dirEntries() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dirName(path))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StorePersistence, NewStoreWritesTheGoldenFile) {
  auto s = NewStore(path, clock);
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(root.read(kDataFilePath), testing::fixtureText("store/new.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"data.json"});
}

TEST_F(StorePersistence, FullFileSurvivesLoadAndSaveUnchanged) {
  auto s = loaded(testing::fixtureText("store/full.json"));
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(root.read(kDataFilePath), testing::fixtureText("store/full.json"));
}

TEST_F(StorePersistence, SaveTightensTheModeOfAnExistingFile) {
  root.write(kDataFilePath, "{}", 0644);
  auto s = NewStore(path, clock);
  ASSERT_TRUE(s->Save());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StorePersistence, SaveCreatesTheDirectory) {
  auto s = NewStore(root.at("/etc/deep/er/data.json"), clock);
  ASSERT_TRUE(s->Save());
  EXPECT_TRUE(fileExists(root.at("/etc/deep/er/data.json")));
}

// Root ignores permission bits, so the failure comes from the file system
// itself: the directory of the data file is a mount that refuses writes
// (/proc), or the path to it runs through a regular file.
TEST_F(StorePersistence, FailedSaveKeepsTheOldFileAndLeavesNoTemp) {
  {
    auto s = NewStore("/proc/tandu-store-test/data.json", clock);
    EXPECT_FALSE(s->Save().has_value());
  }
  root.write(kDataFilePath, "{\"device_token\": \"old\"}");
  auto s = NewStore(path, clock);
  ASSERT_TRUE(s->Load());
  s->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { e.SetActivePolicyID(2); });
  // A regular file where the temp file's directory would be: the temp
  // cannot be created, and rename can never run.
  std::string blocked = root.at("/etc/tandu-proxy/data.json/inner.json");
  auto s2 = NewStore(blocked, clock);
  auto st = s2->Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(root.read(kDataFilePath), "{\"device_token\": \"old\"}");
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"data.json"});
}

TEST_F(StorePersistence, FailedRenameLeavesOldFileAndNoTemp) {
  // data.json is a non-empty directory: the temp file is written, but the
  // rename over it fails; the temp must go and the directory stays.
  ASSERT_TRUE(makeDirs(path + "/keep"));
  auto s = NewStore(path, clock);
  EXPECT_FALSE(s->Save().has_value());
  EXPECT_TRUE(isDirectory(path + "/keep"));
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"data.json"});
}

TEST_F(StorePersistence, MissingFileFailsAndKeepsTheNewStore) {
  auto s = NewStore(path, clock);
  auto st = s->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(s->GetActivePolicyID(), 1);
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(root.read(kDataFilePath), testing::fixtureText("store/new.json"));
}

// A file that cannot be decoded leaves the store in the new-store state, is
// copied aside and only then written over.
TEST_F(StorePersistence, UndecodableFileIsKeptAside) {
  for (const char* bad : {"{\"nodes\": [", "{\"next_node_id\": \"seven\"}"}) {
    root.write(kDataFilePath, bad);
    auto s = NewStore(path, clock);
    EXPECT_FALSE(s->Load().has_value()) << bad;
    EXPECT_EQ(s->GetNodes().size(), 0u);
    EXPECT_EQ(testing::edit(*s, &StoreEdit::AddNode, ProxyNode{}), 1);
    EXPECT_EQ(root.read("/etc/tandu-proxy/data.json.bad"), bad);
    ASSERT_TRUE(s->Save());
    EXPECT_EQ(root.read("/etc/tandu-proxy/data.json.bad"), bad);
    EXPECT_NE(root.read(kDataFilePath), bad);
  }
}

// A node name saved by an editor in another encoding: every record stays,
// the stray bytes become U+FFFD, and the untouched file is kept aside once.
TEST_F(StorePersistence, InvalidUtf8IsReplacedAndTheOriginalKeptAsideOnce) {
  const std::string original = std::string(R"({"nodes": [{"id": 1, "name": "caf)") + "\xe9" +
                               R"("}, {"id": 2, "name": "ok"}], "groups": [{"id": 1, "name": "x)" + "\xff\xfe" +
                               R"("}]})";
  root.write(kDataFilePath, original);
  auto s = NewStore(path, clock);
  ASSERT_TRUE(s->Load().has_value());
  auto nodes = s->GetNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "caf\xEF\xBF\xBD");
  EXPECT_EQ(nodes[1].name, "ok");
  ASSERT_EQ(s->GetGroups().size(), 1u);
  EXPECT_EQ(s->GetGroups()[0].name, "x\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(root.read("/etc/tandu-proxy/data.json.bad"), original);

  ASSERT_TRUE(s->Save());
  ::unlink((path + ".bad").c_str());
  auto again = NewStore(path, clock);
  ASSERT_TRUE(again->Load().has_value());
  EXPECT_EQ(again->GetNodes(), s->GetNodes());
  EXPECT_FALSE(fileExists(path + ".bad"));
}

// The disk is slow on a router: while a save is writing, readers and changes
// go on, and saves reach the file in the order of what they hold.
TEST_F(StorePersistence, ASaveOnTheDiskBlocksNeitherReadersNorChanges) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int32_t> written;  // the active policy ID of each text written
  auto writer = [&](const std::string& p, const std::string& text) -> Status {
    std::unique_lock lk(mu);
    written.push_back(nlohmann::json::parse(text)["active_policy_id"].get<int32_t>());
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return writeStoreFile(p, text);
  };
  auto s = NewStore(path, clock, writer);
  // Changes kept in memory, as the loops make them between their saves.
  auto setActive = [&](int32_t id) {
    s->editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) { e.SetActivePolicyID(id); });
  };
  setActive(2);
  std::thread first([&] { EXPECT_TRUE(s->Save()); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !written.empty(); }));
  }
  // The first save is on the disk now.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(s->GetActivePolicyID(), 2);
  setActive(3);
  EXPECT_EQ(s->GetActivePolicyID(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

  std::vector<std::thread> later;
  for (int32_t id : {4, 5, 6}) {
    setActive(id);
    later.emplace_back([&] { EXPECT_TRUE(s->Save()); });
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& t : later) t.join();
  // Never an older state after a newer one, and the newest is on disk.
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << ::testing::PrintToString(written);
  EXPECT_EQ(written.back(), 6);
  EXPECT_EQ(nlohmann::json::parse(root.read(kDataFilePath))["active_policy_id"], 6);
  // The saves that waited took turns: the first of them wrote the document
  // as it was by then, the others found it on disk. One text at a time, not
  // one per save.
  EXPECT_EQ(written, (std::vector<int32_t>{2, 6}));
  EXPECT_TRUE(s->Save());
  EXPECT_EQ(written.size(), 2u) << "nothing changed since the last write";
}

TEST_F(StorePersistence, LoadRepairs) {
  struct Case {
    const char* what;
    const char* json;
    std::function<void(Store&)> check;
  } cases[] = {
      {"absent counters keep new-store values", R"({"nodes": []})",
       [](Store& s) {
         EXPECT_EQ(testing::edit(s, &StoreEdit::AddNode, ProxyNode{}), 1);
         EXPECT_EQ(testing::edit(s, &StoreEdit::AddGroup, DeviceGroup{}), 1);
         EXPECT_EQ(testing::edit(s, &StoreEdit::AddSubSource, SubSource{}), 1);
       }},
      {"active policy 0", R"({"active_policy_id": 0})", [](Store& s) { EXPECT_EQ(s.GetActivePolicyID(), 1); }},
      {"active policy 9", R"({"active_policy_id": 9})", [](Store& s) { EXPECT_EQ(s.GetActivePolicyID(), 1); }},
      {"active policy 3 kept", R"({"active_policy_id": 3})", [](Store& s) { EXPECT_EQ(s.GetActivePolicyID(), 3); }},
      {"group policy ids", R"({"groups": [{"id": 1, "policy_id": 7}, {"id": 2, "policy_id": -3}, {"id": 3}]})",
       [](Store& s) {
         auto g = s.GetGroups();
         EXPECT_EQ(g[0].policyId, 1);
         EXPECT_EQ(g[1].policyId, -3);
         EXPECT_EQ(g[2].policyId, 0);
       }},
      {"platform policies replaced, extra cached kept",
       R"({"platform_policies": [{"id": 1, "name": "changed"}], "cached_policies": {"12": {"id": 12}}})",
       [](Store& s) {
         auto p = s.GetPlatformPolicies();
         ASSERT_EQ(p.size(), 4u);
         EXPECT_EQ(p[0].name, "智能分流");
         auto keys = s.Read([](const StoreData& d) {
           std::vector<int32_t> k;
           for (const auto& [id, _] : d.cachedPolicies) k.push_back(id);
           return k;
         });
         EXPECT_EQ(keys, (std::vector<int32_t>{1, 2, 3, 4, 12}));
       }},
      {"null cached policies", R"({"cached_policies": null})",
       [](Store& s) { EXPECT_EQ(s.Read([](const StoreData& d) { return d.cachedPolicies.size(); }), 4u); }},
      {"server repairs",
       R"({"self_hosted_servers": [{"id": 2, "status": "deploying", "links": [{"id": 3}, {"id": 7}], "next_link_id": 5},
                                  {"id": 5, "ssh_port": 2200, "xray_port": 8443, "sni": "a.example",
                                   "status": "ready", "next_link_id": 9, "links": [{"id": 1}]}],
           "next_self_hosted_id": 4})",
       [](Store& s) {
         auto v = s.GetSelfHostedServers();
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(v[0].sshPort, 22);
         EXPECT_EQ(v[0].xrayPort, 443);
         EXPECT_EQ(v[0].sni, kDefaultRealitySNI);
         EXPECT_EQ(v[0].status, "failed");
         EXPECT_EQ(v[0].lastError, "部署被服务重启中断，请重新部署");
         EXPECT_EQ(v[0].nextLinkId, 8);
         EXPECT_EQ(v[1].sshPort, 2200);
         EXPECT_EQ(v[1].xrayPort, 8443);
         EXPECT_EQ(v[1].sni, "a.example");
         EXPECT_EQ(v[1].status, "ready");
         EXPECT_EQ(v[1].nextLinkId, 9);
         EXPECT_EQ(testing::edit(s, &StoreEdit::AddSelfHostedServer, SelfHostedServer{}), 6);
       }},
      {"server without status or links", R"({"self_hosted_servers": [{"id": 1}], "next_self_hosted_id": -2})",
       [](Store& s) {
         EXPECT_EQ(s.Read([](const StoreData& d) { return d.selfHostedServers[0].status; }), "pending");
         EXPECT_FALSE(s.Read([](const StoreData& d) { return d.selfHostedServers[0].links.isNull(); }));
         EXPECT_EQ(s.Read([](const StoreData& d) { return d.selfHostedServers[0].nextLinkId; }), 1);
         EXPECT_EQ(testing::edit(s, &StoreEdit::AddSelfHostedServer, SelfHostedServer{}), 2);
       }},
      {"absent server list becomes empty", R"({"self_hosted_servers": null})",
       [](Store& s) { EXPECT_FALSE(s.Read([](const StoreData& d) { return d.selfHostedServers.isNull(); })); }},
      {"node countries recomputed",
       R"({"nodes": [{"id": 1, "name": "Tokyo 1", "country": "US"},
                     {"id": 2, "name": "x", "country_override": " uk ", "country": ""},
                     {"id": 3, "name": "Node", "link": "vless://u@203.0.113.9:443", "country": "JP"}]})",
       [](Store& s) {
         auto n = s.GetNodes();
         EXPECT_EQ(n[0].country, "JP");
         EXPECT_EQ(n[1].country, "GB");
         EXPECT_EQ(n[2].country, "");
       }},
      {"subscription nodes",
       R"({"sub_sources": [{"id": 1, "nodes": [
            {"name": "a", "test_ok": true, "test_result": "ok", "test_ip": "1.2.3.4"},
            {"name": "b", "test_ok": true, "test_result": "ok", "test_ip": "1.2.3.4", "connect_latency": 120},
            {"name": "c", "ping_latency": 35, "ping_ok": false, "latency": 99},
            {"name": "d", "protocol": "trojan", "link": "trojan://p@[2001:db8::1]:443#n", "country": "XX"},
            {"name": "e", "protocol": "vless", "link": "vless://u@sg.example.de:443", "country": "XX"},
            {"name": "🇭🇰 香港", "country": ""}]}]})",
       [](Store& s) {
         auto n = s.GetSubSource(1)->nodes;
         ASSERT_EQ(n.size(), 6u);
         EXPECT_FALSE(n[0].testOk);
         EXPECT_EQ(n[0].testResult, "untested");
         EXPECT_EQ(n[0].testIp, "");
         EXPECT_TRUE(n[1].testOk);
         EXPECT_EQ(n[1].testResult, "ok");
         EXPECT_EQ(n[1].latency, 120);
         EXPECT_TRUE(n[2].pingOk);
         EXPECT_EQ(n[2].latency, 0);
         EXPECT_EQ(n[2].testResult, "");
         EXPECT_EQ(n[3].country, "");
         EXPECT_EQ(n[4].country, "SG");
         EXPECT_EQ(n[5].country, "HK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = loaded(c.json);
    c.check(*s);
  }
}

// A child saves in a loop and is killed at random moments: whatever instant
// the kill lands on, data.json is a whole document, the old one or the new.
TEST_F(StorePersistence, KilledWhileSavingLeavesAWholeFile) {
  root.write(kDataFilePath, "{}");
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 3000);
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // On a thread of its own: the temp-name generator is per thread, and
      // the one of this thread was copied from the parent by fork.
      std::thread([&] {
        Store s(path, systemClock());
        // In memory only, as the loops gather changes: every round's file
        // is written by the saves that are killed.
        s.editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) {
          for (int i = 0; i < 50; ++i) {
            ProxyNode n;
            n.name = std::string(200, static_cast<char>('a' + (i % 26)));
            n.link = "vless://u@h" + std::to_string(i) + ".example:443";
            e.AddNode(n);
          }
        });
        (void)!::write(ready[1], "r", 1);
        for (int i = 0;; ++i) {
          s.editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) { e.SetActivePolicyID(1 + i % 4); });
          (void)s.Save();
        }
      }).join();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto text = readFile(path);
    ASSERT_TRUE(text.has_value());
    StoreData d;
    auto st = decodeStoreData(*text, d);
    ASSERT_TRUE(st.has_value()) << "round " << round << ": " << st.error().message();
  }
  // Temp files of killed saves may be left behind; they never replace the
  // data file and do not break a later save.
  auto s = NewStore(path, clock);
  ASSERT_TRUE(s->Load());
  auto st = s->Save();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

}  // namespace
}  // namespace korb
