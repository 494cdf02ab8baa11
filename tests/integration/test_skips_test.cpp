// CTest counts a shard whose tests skipped as passed. Each shard writes its
// own GoogleTest report, and tools/test-skips.py names every skipped test
// from them; run as root it fails the step for a skip the allow-list does
// not name. Checked on a real report: this binary runs one test of its own
// that skips when asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/command.h"
#include "base/files.h"
#include "base/strf.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::has;
using testing::TempDir;

constexpr const char* kSkipProbe = "SkipReport.AProbeThatSkipsWhenAsked";
constexpr const char* kSkipProbeReason = "the probe skips: asked to";

// Passes in the test run; skips when the test below runs it.
TEST(SkipReport, AProbeThatSkipsWhenAsked) {
  if (std::getenv("TANDU_SKIP_PROBE")) GTEST_SKIP() << kSkipProbeReason;
}

CommandResult runSkipTool(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = std::chrono::seconds(120);
  auto r = SystemCommandRunner().run(cmd);
  return r ? *r : CommandResult{};
}

std::string thisTestBinary() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SkipReport, EveryShardWritesAReportOfItsOwn) {
  CommandResult r = runSkipTool({"ctest", "--test-dir", TANDU_BINARY_DIR, "--show-only=json-v1"});
  ASSERT_TRUE(r.ok()) << r.combined();
  const auto tests = nlohmann::json::parse(r.out).at("tests");
  ASSERT_FALSE(tests.empty());
  std::set<std::string> reports;
  for (const auto& t : tests) {
    const std::string name = t.at("name");
    std::string output;
    for (const auto& p : t.value("properties", nlohmann::json::array())) {
      if (p.value("name", "") != "ENVIRONMENT") continue;
      for (const auto& v : p.at("value")) {
        const std::string text = v.get<std::string>();
        if (text.starts_with("GTEST_OUTPUT=")) output = text.substr(13);
      }
    }
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '-');
    EXPECT_EQ(output, strf("xml:%s/test-reports/%s.xml", TANDU_BINARY_DIR, file)) << name;
    EXPECT_TRUE(reports.insert(output).second) << name << " shares its report";
  }
}

TEST(SkipReport, NamesEverySkipAndAsRootFailsOnOneNotAllowed) {
  ASSERT_EQ(::geteuid(), 0u) << "this test checks what a root run does";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The script and its allow-list, where another user can read them too.
  const std::string script = dir.file("tools/test-skips.py");
  for (const char* f : {"tools/test-skips.py", "tests/allowed-skips.txt"}) {
    ASSERT_TRUE(makeDirs(dir.file(f).substr(0, dir.file(f).rfind('/'))));
    ASSERT_TRUE(writeFileAtomic(dir.file(f), readFile(strf("%s/%s", TANDU_SOURCE_DIR, f)).value_or(""), 0755));
  }
  const std::string reports = dir.file("test-reports");
  // A real report of a skip, and of a test that passed, as a shard writes
  // them.
  CommandResult probe = runSkipTool({"env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "TANDU_SKIP_PROBE=1",
                                     strf("GTEST_OUTPUT=xml:%s/test_integration-0.xml", reports), thisTestBinary(),
                                     strf("--gtest_filter=%s:SkipReport.EveryShardWritesAReportOfItsOwn", kSkipProbe)});
  ASSERT_TRUE(probe.ok()) << probe.combined();
  // The skip's reason, then where it skipped.
  const std::string named = strf("  %s: %s [", kSkipProbe, kSkipProbeReason);
  const std::string where = "test_skips_test.cpp:";

  const std::string allowAll = dir.file("allow-all");
  ASSERT_TRUE(writeFileAtomic(allowAll, strf("asan %s ^the probe skips\n", kSkipProbe), 0644));
  const std::string allowOther = dir.file("allow-other");
  ASSERT_TRUE(writeFileAtomic(allowOther,
                              strf("# another step, another test, another reason\nmips %s ^the probe\n"
                                   "asan Other.Test ^the probe\nasan %s ^something else\n",
                                   kSkipProbe, kSkipProbe),
                              0644));
  struct Case {
    const char* what;
    std::vector<std::string> args;  // before the report folder
    std::vector<std::string> asUser;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"root, nothing allowed",
       {"--step", "asan", "--title", "ASan tests"},
       {},
       1,
       {"ASan tests: 2 tests run, 1 of them skipped", named, where,
        "ASan tests: this fails the run: as root on this machine every test runs but for the skips "
        "tests/allowed-skips.txt allows"}},
      {"root, allowed", {"--step", "asan", "--allowed", allowAll}, {}, 0, {"asan: 2 tests run, 1 of them skipped"}},
      {"root, allowed elsewhere only",
       {"--step", "asan", "--allowed", allowOther},
       {},
       1,
       {"asan: this fails the run: as root"}},
      {"root, tests the step left out",
       {"--step", "mips", "--allowed", allowAll, "--left-out", "A.One:B.Two", "no private binfmt_misc here"},
       {},
       1,
       {"mips: 2 tests run, 1 of them skipped, 2 left out", "  A.One: no private binfmt_misc here  (not allowed",
        "  B.Two: no private binfmt_misc here  (not allowed"}},
      {"another user",
       {"--step", "asan"},
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       0,
       {named, where}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = c.asUser;
    // The user's own search path may not reach root's interpreter.
    argv.insert(argv.end(), {"/usr/bin/python3", script});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string summary = dir.file("summary");
    ::unlink(summary.c_str());
    if (c.asUser.empty()) argv.insert(argv.end(), {"--summary", summary});
    argv.push_back(reports);
    CommandResult r = runSkipTool(argv);
    EXPECT_EQ(r.exitCode, c.status) << r.combined();
    for (const auto& line : c.lines) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.combined();
    if (c.asUser.empty()) {
      EXPECT_EQ(readFile(summary).value_or("?"), r.out);
    } else {
      EXPECT_FALSE(has(r.out, "not allowed")) << r.out;
    }
  }

  // No report at all: nothing tells what ran.
  CommandResult none = runSkipTool({"/usr/bin/python3", script, "--step", "asan", dir.file("none")});
  EXPECT_EQ(none.exitCode, 1) << none.combined();
  EXPECT_TRUE(has(none.out, "asan: this fails the run: nothing tells what ran")) << none.out;
}

// The allow-list itself, against the skips the emulated step gives as the
// test support words them: a namespace helper's reason comes behind the
// test's own words, and the list must still know it.
TEST(SkipReport, TheAllowListKnowsTheEmulatedStepsOwnSkips) {
  TempDir dir;
  struct Row {
    const char* step;
    const char* test;
    const char* reason;
    bool allowed;
  } rows[] = {
      {"mips", "ICMPPing.InANamespaceOfItsOwn",
       "cannot create a network namespace here: this test runs inside a user namespace", true},
      {"mips", "AddressNotices.TheKernelTellsOfAddressesThatCount", "this test runs inside a user namespace", true},
      {"mips", "ConnectingSocket.NoneForAnotherHostsEnds", "the kernel's tables are of another byte order here", true},
      {"asan", "ICMPPing.InANamespaceOfItsOwn",
       "cannot create a network namespace here: this test runs inside a user namespace", false},
      {"mips", "ICMPPing.InANamespaceOfItsOwn", "cannot create a network namespace here: no unshare", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(strf("%s %s: %s", row.step, row.test, row.reason));
    const std::string reports = dir.file(strf("%s-%s", row.step, row.test));
    const std::string test = row.test;
    const size_t dot = test.find('.');
    ASSERT_TRUE(makeDirs(reports));
    ASSERT_TRUE(writeFileAtomic(
        reports + "/shard-0.xml",
        strf("<testsuites><testsuite name=\"%s\"><testcase name=\"%s\" status=\"run\" result=\"skipped\" "
             "classname=\"%s\"><skipped message=\"a_test.cpp:1&#x0A;%s\"/></testcase></testsuite></testsuites>\n",
             test.substr(0, dot), test.substr(dot + 1), test.substr(0, dot), row.reason),
        0644));
    CommandResult r = runSkipTool(
        {"/usr/bin/python3", strf("%s/tools/test-skips.py", TANDU_SOURCE_DIR), "--step", row.step, reports});
    if (::geteuid() == 0) {
      EXPECT_EQ(r.exitCode, row.allowed ? 0 : 1) << r.combined();
    }
    EXPECT_EQ(has(r.out, "(not allowed as root)"), !row.allowed && ::geteuid() == 0) << r.combined();
  }
}

}  // namespace
}  // namespace korb
