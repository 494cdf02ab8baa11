/*
 * Exercises the file helpers on real directories: atomic writes, whole and streamed, the sweep of
 * leftover temp files, copies, moves aside, capped reads and kind checks. An atomic write puts the
 * new bytes in a temp file beside the target and renames it over the target, so a reader sees
 * either the old file or the new one. Several tests also count the directory's entries, because a
 * temp file left behind shows up there. The sweep before a first write is remembered per path for
 * the life of the process, so the tests of it need paths not written before.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_support.h"

namespace korb {
namespace {

// Keeps the permission bits only; the file type and the setuid, setgid and sticky bits are masked
// off. The struct starts zeroed, so a stat that fails reads as mode 0, which no test here expects.
int modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts direct entries only; the {} is the end iterator, and "." and ".." are not listed, so a
// directory with one file gives 1.
size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicWrite, ReplacesWithExactModeAndLeavesNoTemp) {
  testing::TempDir d;
  std::string p = d.file("data.json");
  // The old file is 0644 and the write below asks for 0600, so the mode check fails if the
  // replacement takes over the old file's mode.
  ASSERT_TRUE(writeFile(p, "old", 0644));
  ::umask(022);
  ASSERT_TRUE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_EQ(modeOf(p), 0600);
  EXPECT_EQ(entriesIn(d.path()), 1u);
}

TEST(AtomicWrite, StaleTempFilesOfTheSameNameAreRemoved) {
  testing::TempDir d;
  const std::string p = d.file("data.json");
  ASSERT_TRUE(writeFile(p, "{}", 0600));
  for (const char* name : {"data.json.tmp-0123456789abcdef", "data.json.tmp-fedcba9876543210"}) {
    ASSERT_TRUE(writeFile(d.file(name), "cut short", 0600));
  }
  // Names that only look alike are someone else's.
  const char* kept[] = {"data.json.tmp-0123", "data.json.tmp-0123456789ABCDEF", "other.json.tmp-0123456789abcdef",
                        "data.json.tmp-0123456789abcdef0", "data.json.bak"};
  for (const char* name : kept) ASSERT_TRUE(writeFile(d.file(name), "x", 0600));
  // Only the two names with exactly sixteen lowercase hex digits after ".tmp-" go. Four digits,
  // seventeen digits, capitals, another base name and a plain .bak all stay.
  EXPECT_EQ(removeStaleTempFiles(p), 2);
  // The 1 is data.json itself: with the five look-alikes, six entries are left.
  EXPECT_EQ(entriesIn(d.path()), 1u + std::size(kept));
  EXPECT_EQ(*readFile(p), "{}");
  // A directory that does not exist means nothing to sweep, not a failure.
  EXPECT_EQ(removeStaleTempFiles(d.file("missing/data.json")), 0);
}

// What a killed writer left goes before the path is first written, by
// either writer, and only then: a later sweep would take the temp file of a
// write of this process still in progress.
TEST(AtomicWrite, TheFirstWriteOfAPathSweepsWhatAKilledWriterLeft) {
  struct Case {
    const char* what;
    // Both writers sit behind one signature, so that the same steps and checks run on each.
    std::function<Status(const std::string&)> write;
  } cases[] = {
      {"whole", [](const std::string& p) { return writeFileAtomic(p, "new", 0600); }},
      {"streamed",
       [](const std::string& p) -> Status {
         auto f = StreamedFile::create(p, 0600);
         if (!f) return fail(f.error());
         (void)f->write("new");
         return f->commit(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case gives a path this process has not written yet. With a path
    // shared by both cases, the first would use up the sweep and the second would find its
    // leftover still there.
    testing::TempDir d;
    const std::string p = d.file("network-sharing.json");
    const std::string left = d.file("network-sharing.json.tmp-0123456789abcdef");
    ASSERT_TRUE(writeFile(left, "cut short", 0600));
    ASSERT_TRUE(c.write(p));
    EXPECT_FALSE(fileExists(left));
    EXPECT_EQ(*readFile(p), "new");
    // As good as a write of this process in progress: left alone.
    ASSERT_TRUE(writeFile(left, "in progress", 0600));
    ASSERT_TRUE(c.write(p));
    EXPECT_TRUE(fileExists(left));
    // The explicit sweep shares the once-per-path record with the writers: the first write above
    // has used it up, so this call removes nothing and returns 0.
    EXPECT_EQ(sweepStaleTempFiles(p), 0);
    EXPECT_TRUE(fileExists(left));
  }
  // A reader at start sweeps first; the first write then finds nothing.
  testing::TempDir d;
  const std::string p = d.file("config.json");
  ASSERT_TRUE(writeFile(p + ".tmp-fedcba9876543210", "cut short", 0600));
  // config.json itself does not exist; the sweep needs only its name to find the temp files beside
  // it.
  EXPECT_EQ(sweepStaleTempFiles(p), 1);
  EXPECT_EQ(entriesIn(d.path()), 0u);
}

TEST(AtomicWrite, FailureKeepsTheOldFile) {
  testing::TempDir d;
  std::string p = d.file("data.json");
  ASSERT_TRUE(writeFile(p, "old", 0600));
  // A directory in the way of the rename fails even for root.
  std::string blocked = d.file("dir");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((blocked + "/x").c_str(), 0755), 0);
  // The temp file can be created beside the directory and only the rename fails, so this is the
  // path on which the writer has to clean up after itself. The two entries counted below are
  // data.json and dir.
  auto st = writeFileAtomic(blocked, "new", 0600);
  EXPECT_FALSE(st);
  EXPECT_EQ(*readFile(p), "old");
  EXPECT_EQ(entriesIn(d.path()), 2u);  // no temp file left behind
  // A missing directory fails at the temp file.
  EXPECT_FALSE(writeFileAtomic(d.file("nodir/f"), "x", 0600));
}

// Pieces go to a temp file beside the old one; readers see the old file
// until the commit, and a replacement given up leaves nothing behind.
TEST(StreamedFile, OldFileStaysUntilTheCommit) {
  testing::TempDir d;
  const std::string p = d.file("engine.json");
  ASSERT_TRUE(writeFile(p, "old", 0644));
  {
    // This replacement is never committed. Leaving the scope destroys it, which removes the temp
    // file and takes the count from 2 back to 1.
    auto f = StreamedFile::create(p, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("first "));
    EXPECT_EQ(*readFile(p), "old");
    EXPECT_EQ(entriesIn(d.path()), 2u);
  }
  EXPECT_EQ(*readFile(p), "old");
  EXPECT_EQ(entriesIn(d.path()), 1u);

  auto f = StreamedFile::create(p, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("new "));
  ASSERT_TRUE(f->write("text"));
  ASSERT_TRUE(f->commit(false));
  EXPECT_EQ(*readFile(p), "new text");
  EXPECT_EQ(modeOf(p), 0600);
  EXPECT_EQ(entriesIn(d.path()), 1u);
}

TEST(StreamedFile, AFailedRenameKeepsTheOldFileAndRemovesTheTemp) {
  testing::TempDir d;
  const std::string blocked = d.file("dir");
  std::filesystem::create_directory(blocked);
  // Creating succeeds although the target is a directory, because only the temp file beside it is
  // opened; the target does not matter until the commit.
  auto f = StreamedFile::create(blocked, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("x"));
  auto st = f->commit(true);
  ASSERT_FALSE(st);
  // The test does not know how the temp file's name ends, so it compares only the part before
  // that.
  EXPECT_TRUE(st.error().message().starts_with("rename " + blocked + ".tmp-")) << st.error().message();
  EXPECT_TRUE(isDirectory(blocked));
  EXPECT_EQ(entriesIn(d.path()), 1u);
  EXPECT_FALSE(StreamedFile::create(d.file("nodir/f"), 0600));
}

TEST(Files, ErrorsReadLikeTheSystemsOwn) {
  auto r = readFile("/nonexistent/x");
  ASSERT_FALSE(r);
  // The message is made of the call, the path and the system's reason. The mkdir and rename errors
  // checked further down have the same shape.
  EXPECT_EQ(r.error().message(), "open /nonexistent/x: no such file or directory");
}

TEST(Files, MakeDirsRefusesAFileInTheWay) {
  testing::TempDir d;
  ASSERT_TRUE(writeFile(d.file("f"), "", 0644));
  auto st = makeDirs(d.file("f"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + d.file("f") + ": not a directory");
  // Here the file stands where a parent directory is needed, so nothing can be made beneath it.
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

// Moved, not copied: the .bad is the file itself, over an older one, and
// the name is free; a file that is not there stays an error.
TEST(Files, MoveAsideRenamesOverAnOlderOne) {
  testing::TempDir d;
  const std::string p = d.file("xray.refused.json");
  ASSERT_TRUE(writeFile(p, "{broken", 0600));
  ASSERT_TRUE(writeFile(p + ".bad", "an older one", 0600));
  struct stat before {};
  // The inode number is noted before the move. A rename keeps it and a copy would have its own, so
  // equal numbers afterwards show that the .bad file is the very same file.
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  auto aside = moveAside(p);
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(*aside, p + ".bad");
  struct stat after {};
  ASSERT_EQ(::stat(aside->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(*aside).value_or(""), "{broken");
  EXPECT_FALSE(fileExists(p));
  EXPECT_EQ(entriesIn(d.path()), 1u);

  // The first call left the name free, so there is nothing to move now. The error names both
  // paths, since a rename has two.
  auto again = moveAside(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "rename " + p + " " + p + ".bad: no such file or directory");
}

TEST(Files, ACappedReadStopsPastItsBound) {
  testing::TempDir d;
  const std::string p = d.file("record");
  ASSERT_TRUE(writeFile(p, std::string(40000, 'x'), 0600));
  // The bound is inclusive: 40000 bytes pass a cap of 40000 and fail one of 39999. An error would
  // turn into size 0 through value_or and fail the comparison.
  EXPECT_EQ(readFileCapped(p, 40000).value_or("").size(), 40000u);
  auto larger = readFileCapped(p, 39999);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().message(), "read " + p + ": larger than 39999 bytes");
  EXPECT_FALSE(readFileCapped(d.file("none"), 10));
}

// The four checks side by side on every kind of entry the engine lookups
// meet; running as root must not make a 0644 file executable.
TEST(Files, KindChecks) {
  testing::TempDir d;
  ASSERT_TRUE(writeFile(d.file("plain"), "", 0644));
  ASSERT_TRUE(writeFile(d.file("tool"), "#!/bin/sh\n", 0755));
  ASSERT_TRUE(makeDirs(d.file("dir")));
  // The directory gets its execute bits whatever the umask is, so the "not executable" expected
  // for it must come from its kind and not from a missing bit.
  ASSERT_EQ(::chmod(d.file("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(d.file("tool").c_str(), d.file("link-tool").c_str()), 0);
  // A link is judged by what it points to: link-tool reads like tool, and dangling reads like a
  // missing file although the link itself is in the directory.
  ASSERT_EQ(::symlink(d.file("gone").c_str(), d.file("dangling").c_str()), 0);
  // Executable by its bits but not a regular file, so it must count as a non-directory and still
  // not as an executable.
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0755), 0);
  struct Case {
    std::string name;
    bool exists, directory, nonDirectory, executable;
  } cases[] = {
      {"plain", true, false, true, false},      {"tool", true, false, true, true},
      {"dir", true, true, false, false},        {"link-tool", true, false, true, true},
      {"dangling", false, false, false, false}, {"missing", false, false, false, false},
      {"fifo", true, false, true, false},
  };
  for (const auto& c : cases) {
    const std::string p = d.file(c.name);
    EXPECT_EQ(fileExists(p), c.exists) << c.name;
    EXPECT_EQ(isDirectory(p), c.directory) << c.name;
    EXPECT_EQ(isNonDirectory(p), c.nonDirectory) << c.name;
    EXPECT_EQ(isExecutableFile(p), c.executable) << c.name;
  }
  EXPECT_FALSE(isNonDirectory(""));
  EXPECT_FALSE(isExecutableFile(""));
}

TEST(CopyFiles, CopyReplacesContentsAndSetsTheModeDespiteTheUmask) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("src"), "new bytes", 0600));
  // Longer than the source on purpose, 23 bytes against 9: a copy that did not truncate would
  // leave the tail of the old text behind.
  ASSERT_TRUE(writeFile(dir.file("dst"), "old and longer contents", 0600));
  // Under umask 077 a file created with 0644 ends up 0600, so finding 0644 shows that the copy
  // sets the mode itself. The umask belongs to the whole process, so it is put back before any
  // assertion can leave the test.
  mode_t old = ::umask(077);
  auto st = copyFile(dir.file("src"), dir.file("dst"), 0644);
  auto st2 = copyFile(dir.file("src"), dir.file("fresh"), 0644);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(*readFile(dir.file("dst")), "new bytes");
  EXPECT_EQ(modeOf(dir.file("dst")), 0644);
  EXPECT_EQ(modeOf(dir.file("fresh")), 0644);
  EXPECT_TRUE(fileExists(dir.file("src")));
}

TEST(CopyFiles, ExecutableMoveReplacesTheTargetAndRemovesTheSource) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("xray.new"), "#!/bin/sh\necho new\n", 0600));
  ASSERT_TRUE(writeFile(dir.file("xray"), "old", 0644));
  mode_t old = ::umask(077);
  // No mode is passed, and neither the source (0600) nor the old target (0644) has an execute bit:
  // the 0755 checked below is the function's own doing.
  auto st = copyExecutableFile(dir.file("xray.new"), dir.file("xray"));
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*readFile(dir.file("xray")), "#!/bin/sh\necho new\n");
  EXPECT_EQ(modeOf(dir.file("xray")), 0755);
  EXPECT_FALSE(fileExists(dir.file("xray.new")));
}

TEST(CopyFiles, FailuresKeepTheSourceAndLeaveTheTargetAlone) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("xray"), "old", 0644));
  // The missing source has to be noticed before the target is opened for writing, or the old
  // contents would be lost.
  auto st = copyExecutableFile(dir.file("missing"), dir.file("xray"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + dir.file("missing") + ": no such file or directory");
  EXPECT_EQ(*readFile(dir.file("xray")), "old");

  ASSERT_TRUE(writeFile(dir.file("src"), "bytes", 0644));
  // Now the target is what cannot be opened. The source may be removed only after a copy that
  // succeeded, so it must still be there.
  st = copyExecutableFile(dir.file("src"), dir.file("no-dir/xray"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + dir.file("no-dir/xray") + ": no such file or directory");
  EXPECT_TRUE(fileExists(dir.file("src")));
}

TEST(Env, RebaseFixedPathsUnderTheRoot) {
  testing::TempRoot root;
  EXPECT_EQ(root.env()->fixed("/etc/tandu-proxy/data.json"), root.path() + "/etc/tandu-proxy/data.json");
  // Machine descriptions come from the sandbox only when it provides them.
  EXPECT_EQ(root.env()->system("/proc/meminfo"), "/proc/meminfo");
  // Writing the file under the root is all it takes to change the answer: system() gave the real
  // path for the same argument just before.
  root.write("/proc/meminfo", "MemTotal: 1 kB\n");
  EXPECT_EQ(root.env()->system("/proc/meminfo"), root.path() + "/proc/meminfo");
}

}  // namespace
}  // namespace korb
