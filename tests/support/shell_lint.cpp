#include "support/shell_lint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/command.h"

namespace korb::testing {

void lintShellScript(const std::string& path, ShellDialect dialect) {
  struct Checker {
    const char* program;
    std::vector<std::string> argv;
  };
  std::vector<Checker> checkers;
  if (dialect == ShellDialect::posix) {
    checkers = {{"/bin/dash", {"/bin/dash", "-n", path}},
                {"/bin/bash", {"/bin/bash", "--posix", "-n", path}},
                {"/usr/bin/shellcheck", {"/usr/bin/shellcheck", "-s", "sh", "-S", "style", path}}};
  } else {
    checkers = {{"/bin/bash", {"/bin/bash", "-n", path}},
                {"/usr/bin/shellcheck", {"/usr/bin/shellcheck", "-s", "bash", "-S", "style", path}}};
  }
  std::string missing;
  for (const Checker& c : checkers) {
    if (::access(c.program, X_OK) != 0) {
      missing += missing.empty() ? c.program : std::string(" ") + c.program;
      continue;
    }
    Command cmd;
    cmd.argv = c.argv;
    cmd.timeout = std::chrono::seconds(60);
    auto r = SystemCommandRunner().run(cmd);
    ASSERT_TRUE(r) << c.program << ": " << r.error().message();
    EXPECT_TRUE(r->ok()) << c.program << " " << path << ": " << r->combined();
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing;
}

}  // namespace korb::testing
