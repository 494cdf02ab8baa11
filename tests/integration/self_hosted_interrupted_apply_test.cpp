// Link generation, a rename, an account delete and the sharing switch
// against the test sshd, each interrupted right after the apply script moved
// the new file in place: a signal to the script (TERM, INT, HUP or KILL), with and without the SSH
// session cut at the same time. Whatever happened, the answer is the truth
// about the server: success only when the file holds the change and (for a
// change of accounts) the xray service was restarted on it, as the
// stand-ins record; a failure that says the old file was kept only when it
// was; and no node for an account nobody saw go live.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/strf.h"
#include "core/store/store.h"
#include "integration/server_standins.h"
#include "integration/sshd_server.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::kServerXrayConfig;
using testing::TestSshd;

// Sharing on with this router's device, every server dialled directly, and
// the list of servers with a channel, which can refuse a server (as when
// sharing went off meanwhile).
class SharingList : public SelfHostedSharing {
 public:
  State sharingStatus() const override { return {true, servers(), "device-1", "客厅路由器"}; }
  nlohmann::ordered_json statusJSON() const override { return {{"enabled", true}, {"servers", servers()}}; }
  Status setNode(int32_t id, bool on) override {
    std::lock_guard lk(mu_);
    if (on && refuse_) return fail("网络共享已关闭");
    std::erase(servers_, id);
    if (on) servers_.push_back(id);
    return {};
  }
  bool canUse(int32_t, std::string_view) const override { return false; }
  std::optional<SelfHostedSSHDial> dial(const SelfHostedServer&, const StopSignal*) override { return std::nullopt; }

  std::vector<int32_t> servers() const {
    std::lock_guard lk(mu_);
    return servers_;
  }
  void refuse(bool on) {
    std::lock_guard lk(mu_);
    refuse_ = on;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int32_t> servers_;
  bool refuse_ = false;
};

// What happens to the apply at its move, as the mv stand-in reads it.
constexpr const char* kInterruptions[] = {"TERM", "INT", "HUP", "KILL", "cut TERM", "cut INT", "cut HUP", "cut KILL"};

class AfterTheMove : public ::testing::Test {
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
    ready();
  }

  // The server test takes the server as it is now.
  void ready() {
    auto t = service_->test(id_);
    ASSERT_EQ(t.status, 200) << t.body.dump();
    ASSERT_EQ(store_->GetSelfHostedServer(id_)->status, "ready");
  }

  void flag(const std::string& name, bool on = true) const { testing::setStandInFlag(sshd_, name, on); }
  void atTheMove(const std::string& actions) const {
    ASSERT_TRUE(writeFile(sshd_.serverPath("/usr/local/standin/after-move"), actions, 0644));
  }
  bool moved() const { return !fileExists(sshd_.serverPath("/usr/local/standin/after-move")); }
  std::string file() const { return readFile(sshd_.serverPath(kServerXrayConfig)).value_or("<none>"); }
  // The file xray was last started with, while it runs.
  std::string running() const {
    if (!fileExists(sshd_.serverPath("/usr/local/standin/xray-active"))) return "<not running>";
    return readFile(sshd_.serverPath("/usr/local/standin/running.json")).value_or("<never started>");
  }
  size_t restarts() const {
    const std::string calls = testing::standInCalls(sshd_);
    size_t n = 0;
    for (size_t at = calls.find("systemctl [restart]"); at != std::string::npos;
         at = calls.find("systemctl [restart]", at + 1)) {
      ++n;
    }
    return n;
  }

  // An uninterrupted generation: the new link as stored.
  SelfHostedLink generate(const std::string& name) {
    nlohmann::json req = {{"id", id_}, {"name", name}, {"protocol", "vmess"}};
    auto made = service_->generate(&req);
    EXPECT_EQ(made.status, 200) << made.body.dump();
    return linkOfNode(made.body.value("node_id", 0));
  }
  SelfHostedLink linkOfNode(int32_t nodeId) const {
    const std::optional<SelfHostedServer> s = store_->GetSelfHostedServer(id_);
    for (const SelfHostedLink& l : s->links) {
      if (nodeId > 0 && l.nodeId == nodeId) return l;
    }
    return {};
  }

  SharingList sharing_;
  TestSshd sshd_{{.serverTree = true}};
  testing::TempRoot root_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<SelfHostedServers> service_;
  int32_t id_ = 0;
};

TEST_F(AfterTheMove, GenerationSucceedsOnlyWithTheAccountRunning) {
  for (const char* actions : kInterruptions) {
    SCOPED_TRACE(actions);
    atTheMove(actions);
    nlohmann::json req = {{"id", id_}, {"name", strf("账号 %s", actions)}, {"protocol", "vmess"}};
    auto made = service_->generate(&req);
    EXPECT_TRUE(moved());
    ASSERT_EQ(made.status, 200) << made.body.dump();
    const SelfHostedLink link = linkOfNode(made.body["node_id"]);
    ASSERT_FALSE(link.uuid.empty()) << "no link holds the new node";
    EXPECT_NE(file().find(link.uuid), std::string::npos);
    EXPECT_EQ(running(), file()) << "success, and Xray does not run the new account";
  }
}

TEST_F(AfterTheMove, ARenameSucceedsOnlyWithTheNameInPlace) {
  const SelfHostedLink link = generate("甲");
  ASSERT_GT(link.nodeId, 0);
  const size_t restarted = restarts();
  for (const char* actions : kInterruptions) {
    SCOPED_TRACE(actions);
    atTheMove(actions);
    const std::string name = strf("改名 %s", actions);
    nlohmann::json req = {{"id", id_}, {"link_id", link.id}, {"name", name}};
    auto renamed = service_->links("PUT", &req);
    EXPECT_TRUE(moved());
    ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
    EXPECT_NE(file().find(name), std::string::npos);
    EXPECT_EQ(store_->GetNode(link.nodeId)->name, name);
  }
  EXPECT_EQ(restarts(), restarted) << "a rename needs no restart, cut off or not";
}

TEST_F(AfterTheMove, ADeleteSucceedsOnlyWithTheAccountGone) {
  for (const char* actions : kInterruptions) {
    SCOPED_TRACE(actions);
    const SelfHostedLink link = generate(strf("账号 %s", actions));
    ASSERT_GT(link.nodeId, 0);
    atTheMove(actions);
    nlohmann::json req = {{"id", id_}, {"link_id", link.id}};
    auto deleted = service_->links("DELETE", &req);
    EXPECT_TRUE(moved());
    ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
    EXPECT_EQ(file().find(link.uuid), std::string::npos);
    EXPECT_EQ(running(), file()) << "success, and Xray still serves the deleted account";
    EXPECT_FALSE(store_->GetNode(link.nodeId));
  }
}

// The sharing switch cut off after its move, or refused by the list after
// its apply: the answer, the record and the sharing list all say what the
// server's file holds and its Xray runs. A share that cannot be listed is
// taken off the server again, and the answer says so.
TEST_F(AfterTheMove, TheSharingSwitchEndsAsTheServerHoldsIt) {
  const struct {
    const char* actions;
    bool listRefuses;
    int status;
  } cases[] = {
      {"cut", false, 200}, {"cut TERM", false, 200}, {"cut KILL", false, 200}, {"cut", true, 409}, {"", true, 409},
  };
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(strf("%s, list refuses: %t", c.actions, c.listRefuses));
    sharing_.refuse(c.listRefuses);
    if (*c.actions) atTheMove(c.actions);
    auto opened = service_->setSharingChannel(id_, true);
    EXPECT_TRUE(moved());
    EXPECT_EQ(opened.status, c.status) << opened.body.dump();
    const std::string error = opened.body.value("error", "");
    EXPECT_EQ(error.find("Socket error"), std::string::npos) << error;

    const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
    const bool shared = file().find("\"device-1\"") != std::string::npos;
    EXPECT_EQ(shared, opened.status == 200) << file();
    EXPECT_EQ(running(), file()) << "Xray does not run the server's file";
    EXPECT_EQ(s.status, "ready");
    if (shared) {
      ASSERT_EQ(s.networkShares.size(), 1u) << "the record lacks the share the server holds";
      EXPECT_NE(file().find(s.networkShares[0].uuid), std::string::npos);
      EXPECT_EQ(sharing_.servers(), std::vector<int32_t>{id_});
      EXPECT_EQ(opened.body["servers"], nlohmann::json::array({id_}));
    } else {
      EXPECT_EQ(file(), before);
      EXPECT_TRUE(s.networkShares.empty());
      EXPECT_TRUE(sharing_.servers().empty());
      EXPECT_NE(error.find("已撤销服务器上的共享配置"), std::string::npos) << error;
    }

    sharing_.refuse(false);
    ASSERT_EQ(service_->setSharingChannel(id_, false).status, 200);
    ASSERT_TRUE(writeFile(sshd_.serverPath(kServerXrayConfig), before, 0600));
    ready();
  }
}

// When nobody can tell that Xray runs the new file, the answer says the
// outcome is unknown and no node is made of the account; a failure that
// says the old file was kept comes only from the script that kept it.
TEST_F(AfterTheMove, AnEngineNotHeardToRunTheFileIsNoSuccess) {
  const struct {
    const char* what;
    std::vector<const char*> flags;
    const char* actions;
    const char* error;
  } cases[] = {
      {"rolled back, Xray down", {"fail-restart"}, "", kSelfHostedApplyEngineStopped},
      {"killed after the move", {"fail-restart"}, "KILL", kSelfHostedApplyUnknown},
      {"cut and killed after the move", {"fail-restart"}, "cut KILL", kSelfHostedApplyUnknown},
      {"roll-back refused", {"fail-restart", "refuse-rollback"}, "", kSelfHostedApplyUnknown},
  };
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : c.flags) flag(f);
    if (*c.actions) atTheMove(c.actions);
    nlohmann::json req = {{"id", id_}, {"name", c.what}, {"protocol", "vmess"}};
    auto made = service_->generate(&req);
    EXPECT_EQ(made.status, 409) << made.body.dump();
    EXPECT_EQ(made.body.value("error", ""), c.error);
    EXPECT_TRUE(store_->GetNodes().empty());
    if (std::string_view(c.error) == kSelfHostedApplyEngineStopped) {
      // Both restarts failed: the old file is back, and nothing runs it.
      EXPECT_EQ(file(), before);
      EXPECT_EQ(running(), "<not running>");
      const SelfHostedServer s = *store_->GetSelfHostedServer(id_);
      EXPECT_NE(s.status, "ready");
      EXPECT_EQ(s.lastError, c.error);
    } else {
      EXPECT_NE(file(), before) << "the new file stayed";
      EXPECT_NE(running(), file());
    }

    for (const char* f : c.flags) flag(f, false);
    ASSERT_TRUE(writeFile(sshd_.serverPath(kServerXrayConfig), before, 0600));
    flag("xray-active");
    ready();
  }
}

}  // namespace
}  // namespace korb
