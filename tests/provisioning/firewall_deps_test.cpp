/*
 * Runs ensureFirewallDeps against a scripted router and checks which packages it asks opkg for,
 * what it logs and when it fails. FirewallRunner answers lsmod and opkg from plain members that a
 * test fills in before the call, and its tool lookup reads the same set that a successful nftables
 * install extends. The table test covers what is decided from the tools, the packages and the
 * module list, and the last test covers an nft that exists only as a file under the sandbox root.
 */
#include <gtest/gtest.h>

#include <set>

#include "provisioning/provisioning_service.h"
#include "support/captured_log.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::CapturedLog;

// A fresh deadline for each call: tests of one process run one after another.
CallContext toolsStart() { return CallContext::withTimeout(std::chrono::minutes(1)); }

// A PATH with exactly the tools a case gives it; opkg installs what the case
// lets it, and nft appears on the PATH once nftables is installed.
class FirewallRunner : public testing::ScriptedRunner {
 public:
  std::set<std::string> path;
  std::set<std::string> installable;
  std::string modules = "nf_tables 1 0\n";
  FirewallRunner() {
    // The handler reads modules when lsmod is run, not when it is registered, so a test may set
    // the member after construction.
    on("lsmod", [this](const Command&) {
      CommandResult r;
      r.exitCode = 0;
      r.out = "Module Size Used by\n" + modules;
      return r;
    });
    on("opkg", [this](const Command& c) {
      CommandResult r;
      r.exitCode = 0;
      // Only an install of a single package is recorded; other opkg calls, such as an update,
      // succeed without a trace in installed.
      if (c.argv.size() == 3 && c.argv[1] == "install") {
        installed.push_back(c.argv[2]);
        if (!installable.count(c.argv[2])) {
          r.exitCode = 255;
          r.err = " * opkg_install_cmd: Cannot install package " + c.argv[2] + ".\n";
        } else if (c.argv[2] == "nftables") {
          path.insert("nft");
        }
      }
      return r;
    });
  }
  std::optional<std::string> lookPath(const std::string& name) override {
    if (path.count(name)) return "/usr/sbin/" + name;
    return std::nullopt;
  }
  std::vector<std::string> installed;
};

TEST(FirewallDeps, UsesWhatIsThereAndInstallsNftablesOnlyWhenNothingIs) {
  struct Case {
    const char* name;
    std::set<std::string> path;
    std::set<std::string> installable;
    std::string modules;
    bool ok;
    std::vector<std::string> installs;
    const char* log;
  };
  const Case cases[] = {
      {"nft with the tproxy module",
       {"nft", "iptables"},
       {},
       "nft_tproxy 16384 0\n",
       true,
       {},
       "[依赖] kmod-nft-tproxy ✓ (已加载)"},
      {"nft without the module",
       {"nft"},
       {"kmod-nft-tproxy"},
       "",
       true,
       {"kmod-nft-tproxy"},
       "[依赖] kmod-nft-tproxy 未检测到，尝试安装..."},
      {"module install fails",
       {"nft"},
       {},
       "",
       true,
       {"kmod-nft-tproxy"},
       "[依赖] kmod-nft-tproxy 安装失败，继续运行（内核可能已内置）"},
      {"only iptables", {"iptables"}, {}, "", true, {}, "[依赖] nftables ✗（iptables 可用，跳过安装）"},
      {"neither: nftables installed",
       {},
       {"nftables", "kmod-nft-tproxy"},
       "nft_tproxy 1 0\n",
       true,
       {"nftables"},
       "[依赖] nftables ✗ 未找到，尝试安装..."},
      {"neither and no package", {}, {}, "", false, {"nftables"}, "[依赖] nftables ✗ 未找到，尝试安装..."},
  };
  // A missing module is never fatal, and without nft it is not even asked for. With neither tool,
  // a successful nftables install puts nft on the path, and the listed nft_tproxy then spares a
  // second install.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    testing::TempRoot root;
    auto runner = std::make_shared<FirewallRunner>();
    runner->path = c.path;
    runner->installable = c.installable;
    runner->modules = c.modules;
    auto st = ensureFirewallDeps(*root.envWith(runner), toolsStart());
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "nftables 和 iptables 均不可用，透明代理无法工作");
    }
    // Comparing the whole vector also catches a repeated or extra install.
    EXPECT_EQ(runner->installed, c.installs);
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

TEST(FirewallDeps, FindsNftOutsideThePath) {
  CapturedLog log;
  testing::TempRoot root;
  // The runner's path stays empty, so the lookup fails and only this executable file can be found.
  root.write("/usr/sbin/nft", "", 0755);
  auto runner = std::make_shared<FirewallRunner>();
  runner->modules = "nft_tproxy 1 0\n";
  ASSERT_TRUE(ensureFirewallDeps(*root.envWith(runner), toolsStart()).has_value());
  EXPECT_TRUE(log.contains("[依赖] nftables ✓ (/usr/sbin/nft)"));
  EXPECT_TRUE(runner->installed.empty());
}

}  // namespace
}  // namespace korb
