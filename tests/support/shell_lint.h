// The remote scripts run under a shell we do not choose (dash, busybox sh or
// bash on the server), so tests check them with the shells and shellcheck.
#pragma once

#include <string>

namespace korb::testing {

enum class ShellDialect { posix, bash };

// Parses the script file at path with the shells of its dialect and runs
// shellcheck over it; whatever they find fails the test. A checker that is
// not installed marks the test skipped rather than passed, after the others
// have run.
void lintShellScript(const std::string& path, ShellDialect dialect);

}  // namespace korb::testing
