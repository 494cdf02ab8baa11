// The remote scripts other than the certificate script: the embedded text
// is the file's, and a POSIX shell and shellcheck find nothing wrong in it
// (they run under the server's sh, which may be dash or busybox).
#include <gtest/gtest.h>

#include "base/files.h"
#include "self_hosted/self_hosted_scripts.h"
#include "support/shell_lint.h"

namespace korb {
namespace {

TEST(SelfHostedScripts, PosixScriptsParse) {
  const std::string dir = std::string(TANDU_SOURCE_DIR) + "/src/self_hosted/scripts/";
  const struct {
    SelfHostedScript which;
    const char* file;
  } scripts[] = {
      {SelfHostedScript::FirewallPorts, "firewall_ports.sh"},
      {SelfHostedScript::SnapshotRead, "snapshot_read.sh"},
      {SelfHostedScript::SnapshotApply, "snapshot_apply.sh"},
      {SelfHostedScript::DeployPackages, "deploy_packages.sh"},
      {SelfHostedScript::DeployInstall, "deploy_install.sh"},
      {SelfHostedScript::SnapshotRestart, "snapshot_restart.sh"},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.file);
    auto text = readFile(dir + s.file);
    ASSERT_TRUE(text);
    EXPECT_EQ(selfHostedScript(s.which), *text);
    testing::lintShellScript(dir + s.file, testing::ShellDialect::posix);
  }
}

}  // namespace
}  // namespace korb
