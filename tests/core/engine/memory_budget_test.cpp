#include "core/engine/memory_budget.h"

#include <gtest/gtest.h>

#include "base/strf.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace korb {
namespace {

using EnvList = std::vector<std::string>;

TEST(MemoryBudget, RowsByTotalMemory) {
  struct Case {
    int64_t total;
    bool applies;
    int64_t service, engine;
  };
  std::vector<Case> cases = {
      {1, true, 24, 48},   {128, true, 24, 48}, {160, true, 24, 48}, {161, true, 32, 64},
      {256, true, 32, 64}, {320, true, 32, 64}, {321, false, 0, 0},  {4096, false, 0, 0},
      {0, true, 32, 64},   {-5, true, 32, 64},  // unreadable totals count as 256
  };
  for (const auto& c : cases) {
    auto b = memoryBudgetFor(c.total);
    ASSERT_EQ(b.has_value(), c.applies) << c.total;
    if (!b) continue;
    EXPECT_EQ(b->serviceMiB, c.service) << c.total;
    EXPECT_EQ(b->engineMiB, c.engine) << c.total;
    EXPECT_EQ(b->engineGOGC, 50);
  }
}

TEST(MemoryBudget, CoreEnvironment) {
  struct Case {
    const char* name;
    int64_t total;
    EnvList in, out;
  };
  std::vector<Case> cases = {
      {"small router, empty environment", 128, {}, {"GOMEMLIMIT=48MiB", "GOGC=50"}},
      {"256 MB", 256, {"PATH=/bin"}, {"PATH=/bin", "GOMEMLIMIT=64MiB", "GOGC=50"}},
      {"320 MB is still budgeted", 320, {}, {"GOMEMLIMIT=64MiB", "GOGC=50"}},
      {"large router unchanged", 512, {"GOGC=", "A=1"}, {"GOGC=", "A=1"}},
      {"explicit limit kept", 128, {"GOMEMLIMIT=100MiB", "A=1"}, {"GOMEMLIMIT=100MiB", "A=1", "GOGC=50"}},
      {"empty limit replaced at the end", 256, {"GOMEMLIMIT=", "A=1"}, {"A=1", "GOMEMLIMIT=64MiB", "GOGC=50"}},
      {"empty and set collection target: unchanged, empty one included",
       128,
       {"GOGC=", "GOGC=80"},
       {"GOGC=", "GOGC=80", "GOMEMLIMIT=48MiB"}},
      {"similar names are other variables",
       128,
       {"GOGCX=7", "GOMEMLIMITX="},
       {"GOGCX=7", "GOMEMLIMITX=", "GOMEMLIMIT=48MiB", "GOGC=50"}},
      {"both explicit", 160, {"GOGC=100", "GOMEMLIMIT=1GiB"}, {"GOGC=100", "GOMEMLIMIT=1GiB"}},
  };
  for (const auto& c : cases) {
    EnvList given = c.in;
    EXPECT_EQ(coreEnvironment(given, c.total), c.out) << c.name;
    EXPECT_EQ(given, c.in) << c.name << ": the given list changed";
  }
}

TEST(MemoryBudget, ParentDecisionKeepsExplicitSettings) {
  auto d = decideParentMemoryBudget(128, {"GOMEMLIMIT=200MiB", "GOGC="});
  EXPECT_TRUE(d.applies);
  EXPECT_EQ(d.serviceMiB, 24);
  EXPECT_EQ(d.engineMiB, 48);
  EXPECT_TRUE(d.limitFromEnvironment);
  EXPECT_FALSE(d.gcFromEnvironment);
  EXPECT_FALSE(decideParentMemoryBudget(1024, {}).applies);
}

TEST(MemoryBudget, StartUpLogLine) {
  struct Case {
    const char* meminfo;  // null: no readable /proc/meminfo
    const char* line;     // null: nothing logged
  };
  std::vector<Case> cases = {
      {"MemTotal:         524288 kB\nMemFree: 1000 kB\n", nullptr},
      {"MemTotal:         163840 kB\n", "主程序=24MiB, 内核=48MiB (保留显式环境设置)"},
      {"MemFree: 1000 kB\n", "主程序=32MiB, 内核=64MiB (保留显式环境设置)"},
  };
  for (const auto& c : cases) {
    testing::TempRoot root;
    root.write("/proc/meminfo", c.meminfo);
    testing::CapturedLog log;
    configureParentMemoryBudget(*root.env());
    auto lines = log.messages();
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.meminfo;
      EXPECT_FALSE(parentMemoryBudget().applies);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.meminfo;
    EXPECT_NE(lines[0].find("[Memory] "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.line) || lines[0].ends_with(std::string(c.line) + "\n")) << lines[0];
    EXPECT_TRUE(parentMemoryBudget().applies);
  }
}

}  // namespace
}  // namespace korb
