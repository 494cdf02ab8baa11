// Operations on a self-hosted server whose caller gives up (the page that
// asked has gone) while they wait on the server: the configuration read
// waits for the lock another router's apply holds. Each ends at once,
// records no failure (nothing was found wrong with the server), leaves no
// session on the server and frees the server's lock for the next request.
// A caller that leaves once an apply has begun does not cut it short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/text_fields.h"
#include "core/store/store.h"
#include "integration/server_standins.h"
#include "integration/sshd_server.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/store_edits.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::kServerXrayConfig;
using testing::TestSshd;

// Holds the lock the server's configuration scripts share, as an apply of
// another router would while it runs: reads wait for it.
class ServerConfigLock {
 public:
  explicit ServerConfigLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct stat st {};
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0 && ::fstat(fd_, &st) == 0) inode_ = st.st_ino;
  }
  ~ServerConfigLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerConfigLock(const ServerConfigLock&) = delete;
  ServerConfigLock& operator=(const ServerConfigLock&) = delete;

  bool held() const { return inode_ != 0; }
  // Someone waits for it: the kernel lists a blocked request on its file.
  bool waitedFor() const {
    const std::string locks = readFile("/proc/locks").value_or("");
    const std::string mark = ":" + std::to_string(inode_) + " ";
    bool found = false;
    forEachLine(locks, [&](std::string_view line) {
      found = line.find("->") != std::string_view::npos && line.find(mark) != std::string_view::npos;
      return !found;
    });
    return found;
  }

 private:
  int fd_;
  ino_t inode_ = 0;
};

// Sharing on, with this router's device, and every server dialled
// directly: what the channel does on the server is what these tests watch.
class SharingOnDirect : public SelfHostedSharing {
 public:
  State sharingStatus() const override { return {true, {}, "device-1", "客厅路由器"}; }
  nlohmann::ordered_json statusJSON() const override { return {{"enabled", true}}; }
  Status setNode(int32_t, bool) override { return {}; }
  bool canUse(int32_t, std::string_view) const override { return false; }
  std::optional<SelfHostedSSHDial> dial(const SelfHostedServer&, const StopSignal*) override { return std::nullopt; }
};

class Abandoned : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.error().empty()) GTEST_SKIP() << sshd_.error();
    testing::installServerStandIns(sshd_);
    sshd_.installTool("mv", testing::kMoveStandIn);
    store_ = NewStore(root_.at("/etc/tandu-proxy/data.json"));
    id_ = testing::addDeployedServer(sshd_, *store_, 443);
    SelfHostedServiceOptions o;
    o.store = store_.get();
    o.env = root_.env();
    o.sharing = &sharing_;
    service_ = std::make_unique<SelfHostedServers>(o);
    auto t = service_->test(id_);
    ASSERT_EQ(t.status, 200) << t.body.dump();
  }

  SelfHostedLink generate(const std::string& name, const StopSignal* cancel = nullptr) {
    nlohmann::json req = {{"id", id_}, {"name", name}, {"protocol", "vmess"}};
    auto made = service_->generate(&req, cancel);
    EXPECT_EQ(made.status, 200) << made.body.dump();
    const std::optional<SelfHostedServer> s = store_->GetSelfHostedServer(id_);
    for (const SelfHostedLink& l : s->links) {
      if (l.nodeId > 0 && l.nodeId == made.body.value("node_id", 0)) return l;
    }
    return {};
  }
  std::string lockPath() const { return sshd_.serverPath("/usr/local/etc/xray/.korb.lock"); }
  std::string file() const { return readFile(sshd_.serverPath(kServerXrayConfig)).value_or("<none>"); }

  SharingOnDirect sharing_;
  TestSshd sshd_{{.serverTree = true}};
  testing::TempRoot root_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<SelfHostedServers> service_;
  int32_t id_ = 0;
};

TEST_F(Abandoned, EachOperationEndsWithItsCallerBeforeItChangesAnything) {
  const SelfHostedLink link = generate("甲");
  ASSERT_GT(link.nodeId, 0);
  auto body = [&](nlohmann::json extra) {
    extra["id"] = id_;
    return extra;
  };
  using Run = std::function<SelfHostedAnswer(const StopSignal*)>;
  const struct {
    const char* what;
    Run run;
  } cases[] = {
      {"server test", [&](const StopSignal* c) { return service_->test(id_, c); }},
      {"link generation",
       [&](const StopSignal* c) {
         auto b = body({{"name", "乙"}, {"protocol", "vmess"}});
         return service_->generate(&b, c);
       }},
      {"link rename",
       [&](const StopSignal* c) {
         auto b = body({{"link_id", link.id}, {"name", "改名"}});
         return service_->links("PUT", &b, c);
       }},
      {"link import",
       [&](const StopSignal* c) {
         auto b = body({{"link_id", link.id}});
         return service_->links("POST", &b, c);
       }},
      {"link delete",
       [&](const StopSignal* c) {
         auto b = body({{"link_id", link.id}});
         return service_->links("DELETE", &b, c);
       }},
      {"server delete", [&](const StopSignal* c) { return service_->remove(id_, "true", c); }},
      {"node delete",
       [&](const StopSignal* c) {
         auto hook = service_->removeLinkByNodeID(link.nodeId, c);
         EXPECT_TRUE(hook.handled);
         if (!hook.error) return SelfHostedAnswer{};
         return selfHostedError(hook.status, hook.error->message());
       }},
      {"sharing channel", [&](const StopSignal* c) { return service_->setSharingChannel(id_, true, c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SelfHostedServer before = *store_->GetSelfHostedServer(id_);
    const std::string config = file();
    const size_t nodes = store_->GetNodes().size();
    ASSERT_TRUE(testing::waitUntil([&] { return sshd_.sessionProcesses() == 0; }, 10s));
    {
      ServerConfigLock lock(lockPath());
      ASSERT_TRUE(lock.held());
      StopSignal gone;
      auto answer = std::async(std::launch::async, [&] { return c.run(&gone); });
      ASSERT_TRUE(testing::waitUntil([&] { return lock.waitedFor(); }, 20s)) << "the read never waited";
      gone.stop();
      // The read would wait 30 s for the lock.
      ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the operation ran on for nobody";
      const SelfHostedAnswer a = answer.get();
      EXPECT_EQ(a.status, 503) << a.body.dump();
      EXPECT_EQ(a.body.value("error", ""), "请求已取消");
    }
    const SelfHostedServer after = *store_->GetSelfHostedServer(id_);
    EXPECT_EQ(after.lastError, "");
    EXPECT_TRUE(after == before) << "the record changed";
    EXPECT_EQ(store_->GetNodes().size(), nodes);
    EXPECT_EQ(file(), config);
    EXPECT_TRUE(testing::waitUntil([&] { return sshd_.sessionProcesses() == 0; }, 10s))
        << sshd_.sessionProcesses() << " session processes stay on the server";
    auto next = service_->test(id_);
    EXPECT_EQ(next.status, 200) << "the server's lock stayed taken: " << next.body.dump();
  }
}

TEST_F(Abandoned, ACallerLeavingOnceTheApplyHasBegunDoesNotCutItShort) {
  // The apply waits right after it moved the new file in place.
  ASSERT_TRUE(writeFile(sshd_.serverPath("/usr/local/standin/after-move"), "hold", 0644));
  StopSignal gone;
  auto made = std::async(std::launch::async, [&] { return generate("丙", &gone); });
  ASSERT_TRUE(testing::waitUntil([&] { return !fileExists(sshd_.serverPath("/usr/local/standin/after-move")); }, 30s));
  gone.stop();
  // Nothing to wait for when all is well: a cancel that reached the apply
  // would end it within this.
  std::this_thread::sleep_for(1s);
  testing::setStandInFlag(sshd_, "go-on", true);
  ASSERT_EQ(made.wait_for(60s), std::future_status::ready);
  const SelfHostedLink link = made.get();
  ASSERT_GT(link.nodeId, 0) << "the account went live and no node was made of it";
  EXPECT_NE(file().find(link.uuid), std::string::npos);
  EXPECT_EQ(readFile(sshd_.serverPath("/usr/local/standin/running.json")).value_or(""), file())
      << "Xray does not run the new account";
}

// Shut-down cuts a test short the same way: the service stops, the server
// did nothing wrong.
TEST_F(Abandoned, AtShutDownATestRecordsNoFailure) {
  const SelfHostedServer before = *store_->GetSelfHostedServer(id_);
  ServerConfigLock lock(lockPath());
  ASSERT_TRUE(lock.held());
  auto answer = std::async(std::launch::async, [&] { return service_->test(id_); });
  ASSERT_TRUE(testing::waitUntil([&] { return lock.waitedFor(); }, 20s));
  service_->shutdown();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  const SelfHostedAnswer a = answer.get();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body.value("error", ""), "服务正在停止");
  EXPECT_TRUE(*store_->GetSelfHostedServer(id_) == before) << store_->GetSelfHostedServer(id_)->lastError;
}

}  // namespace
}  // namespace korb
