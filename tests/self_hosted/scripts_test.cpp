// The remote scripts other than the certificate script: the embedded text
// is the file's, and a POSIX shell and shellcheck find nothing wrong in it
// (they run under the server's sh, which may be dash or busybox).
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "base/command.h"
#include "base/files.h"
#include "self_hosted/self_hosted_scripts.h"
#include "support/test_support.h"

namespace korb {
namespace {

TEST(SelfHostedScripts, PosixScriptsParse) {
  const std::string dir = std::string(TANDU_SOURCE_DIR) + "/src/self_hosted/scripts/";
  const struct {
    SelfHostedScript which;
    const char* file;
  } scripts[] = {
      {SelfHostedScript::FirewallPorts, "firewall_ports.sh"}, {SelfHostedScript::SnapshotRead, "snapshot_read.sh"},
      {SelfHostedScript::SnapshotApply, "snapshot_apply.sh"}, {SelfHostedScript::DeployPackages, "deploy_packages.sh"},
      {SelfHostedScript::DeployInstall, "deploy_install.sh"},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.file);
    auto text = readFile(dir + s.file);
    ASSERT_TRUE(text);
    EXPECT_EQ(selfHostedScript(s.which), *text);
    const struct {
      const char* path;
      std::vector<std::string> argv;
    } tools[] = {{"/bin/dash", {"/bin/dash", "-n", dir + s.file}},
                 {"/bin/bash", {"/bin/bash", "--posix", "-n", dir + s.file}},
                 {"/usr/bin/shellcheck", {"/usr/bin/shellcheck", "-s", "sh", "-S", "style", dir + s.file}}};
    for (const auto& t : tools) {
      if (::access(t.path, X_OK) != 0) {
        std::cout << "skipped: " << t.path << " is not installed\n";
        continue;
      }
      Command cmd;
      cmd.argv = t.argv;
      cmd.timeout = std::chrono::seconds(60);
      auto r = SystemCommandRunner().run(cmd);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->ok()) << t.path << ": " << r->combined();
    }
  }
}

}  // namespace
}  // namespace korb
