// The MIPS step retries a failed shard once; a shard that passed only on
// its retry must still be named at the end of the output, with the cases
// that failed in it, or a race that fails once reads as a clean run. Run
// against the real ctest, whose result lines the script reads, on a small
// project whose shards fail once, always or never.
#include <gtest/gtest.h>

#include "base/command.h"
#include "base/files.h"
#include "base/strf.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::TempDir;

CommandResult run(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = std::chrono::seconds(60);
  auto r = SystemCommandRunner().run(cmd);
  return r ? *r : CommandResult{};
}

// The last non-empty line of a text.
std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

TEST(CtestReruns, AShardThatPassedOnlyOnItsRetryIsNamedAtTheEnd) {
  TempDir dir;
  const std::string marker = dir.file("failed-once");
  // The shards print what GoogleTest prints for a failed case: once where
  // it fails and once in the summary, below a line that counts them.
  const std::string project = strf(R"(cmake_minimum_required(VERSION 3.20)
project(reruns NONE)
enable_testing()
add_test(NAME test_api/0 COMMAND true)
add_test(NAME test_api/1 COMMAND sh -c "[ -f %s ] && exit 0; : > %s; echo '[  FAILED  ] Race.OnlyOnce (3 ms)'; echo '[  FAILED  ] Race.OnlyOnce, where GetParam() = 1'; echo '[  FAILED  ] 1 test, listed below:'; exit 1")
add_test(NAME test_core/0 COMMAND sh -c "echo '[  FAILED  ] Real.Fault (1 ms)'; exit 1")
add_test(NAME test_core/1 COMMAND true)
)",
                                   marker, marker);
  ASSERT_TRUE(writeFileAtomic(dir.file("CMakeLists.txt"), project, 0644));
  const std::string build = dir.file("build");
  ASSERT_TRUE(run({"cmake", "-S", dir.path(), "-B", build}).ok());

  const std::string summary = dir.file("summary");
  CommandResult r = run({std::string(TANDU_SOURCE_DIR) + "/tools/cross/ctest-reruns.sh", summary, "ctest", "--test-dir",
                         build, "--output-on-failure", "-j", "2", "--repeat", "until-pass:2"});

  // The shard that fails every time still fails the run; the one that
  // passed on its retry is named last, beside ctest's own totals.
  EXPECT_NE(r.exitCode, 0) << r.combined();
  EXPECT_TRUE(testing::has(r.out, "The following tests FAILED")) << r.out;
  EXPECT_EQ(lastLine(r.out), "passed only on a retry: test_api/1 (Race.OnlyOnce)") << r.out;
  EXPECT_EQ(readFile(summary).value_or("?"), "passed only on a retry: test_api/1 (Race.OnlyOnce)\n");

  // A clean run names nothing and leaves the summary empty.
  CommandResult clean = run({std::string(TANDU_SOURCE_DIR) + "/tools/cross/ctest-reruns.sh", summary, "ctest",
                             "--test-dir", build, "-R", "test_core/1|test_api/0", "--repeat", "until-pass:2"});
  EXPECT_EQ(clean.exitCode, 0) << clean.combined();
  EXPECT_FALSE(testing::has(clean.out, "passed only on a retry")) << clean.out;
  EXPECT_EQ(readFile(summary).value_or("?"), "");
}

}  // namespace
}  // namespace korb
