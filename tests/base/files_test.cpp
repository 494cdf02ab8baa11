#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace korb {
namespace {

int modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicWrite, ReplacesWithExactModeAndLeavesNoTemp) {
  testing::TempDir d;
  std::string p = d.file("data.json");
  ASSERT_TRUE(writeFile(p, "old", 0644));
  ::umask(022);
  ASSERT_TRUE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_EQ(modeOf(p), 0600);
  EXPECT_EQ(entriesIn(d.path()), 1u);
}

TEST(AtomicWrite, FailureKeepsTheOldFile) {
  testing::TempDir d;
  std::string p = d.file("data.json");
  ASSERT_TRUE(writeFile(p, "old", 0600));
  // A directory in the way of the rename fails even for root.
  std::string blocked = d.file("dir");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((blocked + "/x").c_str(), 0755), 0);
  auto st = writeFileAtomic(blocked, "new", 0600);
  EXPECT_FALSE(st);
  EXPECT_EQ(*readFile(p), "old");
  EXPECT_EQ(entriesIn(d.path()), 2u);  // no temp file left behind
  // A missing directory fails at the temp file.
  EXPECT_FALSE(writeFileAtomic(d.file("nodir/f"), "x", 0600));
}

TEST(Files, ErrorsReadLikeTheSystemsOwn) {
  auto r = readFile("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent/x: no such file or directory");
}

TEST(Files, MakeDirsRefusesAFileInTheWay) {
  testing::TempDir d;
  ASSERT_TRUE(writeFile(d.file("f"), "", 0644));
  auto st = makeDirs(d.file("f"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + d.file("f") + ": not a directory");
  EXPECT_FALSE(makeDirs(d.file("f/sub")));
  EXPECT_TRUE(makeDirs(d.file("a/b/c")));
  EXPECT_TRUE(isDirectory(d.file("a/b/c")));
}

TEST(Files, KeepAsideCopiesBeforeOverwrite) {
  testing::TempDir d;
  std::string p = d.file("config.json");
  ASSERT_TRUE(writeFile(p, "{broken", 0644));
  auto aside = keepAside(p);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, p + ".bad");
  EXPECT_EQ(*readFile(*aside), "{broken");
}

TEST(Env, RebaseFixedPathsUnderTheRoot) {
  testing::TempRoot root;
  EXPECT_EQ(root.env()->fixed("/etc/tandu-proxy/data.json"), root.path() + "/etc/tandu-proxy/data.json");
  // Machine descriptions come from the sandbox only when it provides them.
  EXPECT_EQ(root.env()->system("/proc/meminfo"), "/proc/meminfo");
  root.write("/proc/meminfo", "MemTotal: 1 kB\n");
  EXPECT_EQ(root.env()->system("/proc/meminfo"), root.path() + "/proc/meminfo");
}

}  // namespace
}  // namespace korb
