/*
 * Drives a logger that copies each message to a file, to an echo stream and to a bounded list in
 * memory, and compares the three. A fixture supplies a scratch path and a temporary stream to read
 * the echo back from. The first tests use a logger directly for cutting, rotation, list limits,
 * clearing and closing. The last ones install it as the process logger, log through the macro,
 * then uninstall it before reading the line, because the installed pointer refers to a local
 * object.
 */
#include "core/system/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "base/files.h"
#include "base/utf8.h"
#include "support/test_support.h"

namespace korb {
namespace {

// Gives -1 when the path cannot be read, so a missing file differs from an empty one, which gives
// 0.
int64_t sizeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Tests declare the fixture before the logger, so the logger is destroyed first and the echo
// stream is still open until then.
struct Fixture {
  testing::TempDir dir;
  std::string path = dir.file("log/tandu-proxy.log");
  std::FILE* echo = std::tmpfile();
  ~Fixture() { std::fclose(echo); }
  std::string echoed() {
    // A stream needs a flush or a reposition between writing and reading. Reading on to the end
    // leaves later writes appending.
    std::fflush(echo);
    std::rewind(echo);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, echo)) > 0) out.append(buf, n);
    return out;
  }
};

TEST(Logger, LongWriteKeepsItsHeadAndSaysItWasCut) {
  Fixture f;
  Logger l(f.path, 1000);
  l.setEcho(f.echo);
  // A three-byte character straddles the cut: it goes whole or not at all.
  std::string msg = "HEAD" + std::string(16366 - 4, 'a') + "界" + std::string(5000, 'b') + "END\n";
  EXPECT_EQ(l.Write(msg), msg.size());
  const std::string kept = l.GetAll().back().message;
  // The mark takes 16 bytes, leaving 16368 of 16384 for text. The three-byte character starts at
  // offset 16366, so a plain byte cut would keep only two of its bytes.
  EXPECT_LE(kept.size(), 16384u);
  EXPECT_TRUE(kept.starts_with("HEAD"));
  EXPECT_TRUE(kept.ends_with(" …[已截断]\n")) << kept.substr(kept.size() - 40);
  EXPECT_EQ(kept.find("END"), std::string::npos);
  EXPECT_EQ(kept.find("界"), std::string::npos);
  EXPECT_TRUE(isValidUTF8(kept));
  EXPECT_EQ(sizeOf(f.path), static_cast<int64_t>(kept.size()));
  EXPECT_EQ(f.echoed(), kept);
}

TEST(Logger, RotatesBeforeALineThatWouldPassOneMebibyte) {
  Fixture f;
  (void)makeDirs(dirName(f.path));
  // The file exists before the logger opens it, so its size must count: 1048000 + 600 = 1048600,
  // which is 24 bytes past the limit.
  ASSERT_TRUE(writeFile(f.path, std::string(1048576 - 576, 'x'), 0644));
  Logger l(f.path, 1000);
  l.setEcho(nullptr);
  l.Write(std::string(600, 'y'));
  EXPECT_EQ(sizeOf(f.path + ".1"), 1048576 - 576);
  EXPECT_EQ(sizeOf(f.path), 600);
  // up to exactly 1 MiB: no rotation
  int64_t left = 1048576 - 600;
  while (left > 0) {
    // Pieces stay within the 16384 bytes that one message may keep, so none is cut and the sum
    // lands exactly on 1048576.
    int64_t n = std::min<int64_t>(left, 16384);
    l.Write(std::string(static_cast<size_t>(n), 'z'));
    left -= n;
  }
  EXPECT_EQ(sizeOf(f.path), 1048576);
  EXPECT_EQ(sizeOf(f.path + ".1"), 1048576 - 576);
}

TEST(Logger, LargeFileAtStartBecomesTheCutBackup) {
  Fixture f;
  (void)makeDirs(dirName(f.path));
  ASSERT_TRUE(writeFile(f.path, std::string(2 * 1048576, 'x'), 0644));
  Logger l(f.path, 1000);
  EXPECT_EQ(sizeOf(f.path + ".1"), 1048576);
  EXPECT_EQ(sizeOf(f.path), 0);
}

TEST(Logger, RingKeepsTheNewestEntriesWithinItsLimits) {
  Fixture f;
  Logger l(f.path, 1000);
  l.setEcho(nullptr);
  for (int i = 0; i < 1001; ++i) l.Write(strf("line %d\n", i));
  auto all = l.GetAll();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().message, "line 1\n");
  EXPECT_EQ(l.GetRecent(2).front().message, "line 999\n");
  EXPECT_TRUE(l.GetRecent(-1).empty());

  Logger bytes(f.dir.file("b.log"), 1000);
  bytes.setEcho(nullptr);
  // 26 entries make 260000 bytes and a 27th would make 270000, past 262144. Here the byte limit
  // decides, well before the limit of 1000 entries.
  for (int i = 0; i < 40; ++i) bytes.Write(std::string(10000, 'a' + i % 26));
  size_t total = 0;
  for (const auto& e : bytes.GetAll()) total += e.message.size();
  EXPECT_LE(total, 262144u);
  EXPECT_EQ(bytes.GetAll().size(), 26u);
}

TEST(Logger, ClearAndClose) {
  Fixture f;
  Logger l(f.path, 10);
  l.setEcho(f.echo);
  l.Write("one\n");
  (void)writeFile(f.path + ".1", "old", 0644);
  l.Clear();
  EXPECT_TRUE(l.GetAll().empty());
  EXPECT_EQ(sizeOf(f.path), 0);
  EXPECT_FALSE(fileExists(f.path + ".1"));
  EXPECT_EQ(l.GetLogFilePath(), f.path);
  l.Write("two\n");
  l.Close();
  // After closing, a message reaches the echo stream only: the file and the list both still hold
  // just the second line.
  l.Write("after close\n");
  EXPECT_EQ(*readFile(f.path), "two\n");
  EXPECT_EQ(l.GetRecent(5).size(), 1u);
  EXPECT_NE(f.echoed().find("after close"), std::string::npos);
  EXPECT_EQ(l.GetLogFilePath(), "");
}

TEST(Logger, UnopenableFileLogsToStandardErrorAndMemory) {
  Fixture f;
  (void)writeFile(f.dir.file("notadir"), "", 0644);
  // A regular file stands where a directory is needed, so the open fails whatever the user's
  // rights.
  Logger l(f.dir.file("notadir/x.log"), 5);
  l.setEcho(f.echo);
  l.Write("kept\n");
  EXPECT_EQ(l.GetLogFilePath(), "");
  EXPECT_EQ(l.GetAll().size(), 1u);
}

TEST(ProcessLog, LineLayout) {
  Fixture f;
  Logger l(f.path, 10);
  l.setEcho(nullptr);
  setProcessLogger(&l);
  KLOG("[Test] %s=%d", "x", 1);
  setProcessLogger(nullptr);
  std::string line = l.GetAll().at(0).message;
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[Korb\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: \[Test\] x=1\n)")))
      << line;
  nlohmann::ordered_json j = l.GetAll().at(0);
  EXPECT_EQ(j["message"], line);
  EXPECT_TRUE(j["time"].get<std::string>().starts_with("20"));
}

TEST(ProcessLog, AnOverLongMessageKeepsTheLineHeader) {
  Fixture f;
  Logger l(f.path, 10);
  l.setEcho(nullptr);
  setProcessLogger(&l);
  KLOG("[Test] 引擎拒绝: %s", std::string(100 * 1024, 'x'));
  setProcessLogger(nullptr);
  const std::string line = l.GetAll().at(0).message;
  EXPECT_TRUE(std::regex_search(
      line, std::regex(R"(^\[Korb\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: \[Test\] 引擎拒绝: xxx)")))
      << line.substr(0, 80);
  EXPECT_TRUE(line.ends_with("x …[已截断]\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(ProcessLog, ValuesCannotForgeLinesOrWriteNulBytes) {
  Fixture f;
  Logger l(f.path, 10);
  l.setEcho(nullptr);
  setProcessLogger(&l);
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded NUL; a plain C string would end there.
  const std::string tag = "proxy-1\n[API] 手机访问已开启\r\t\0end"s;
  KLOG("[Test] 出口 %s 与 %v, 引用 %q", tag, Error(tag), "a\nb");
  setProcessLogger(nullptr);
  ASSERT_EQ(l.GetAll().size(), 1u);
  std::string line = l.GetAll().at(0).message;
  // In this raw string each \n is a backslash and a letter, which is how control characters in
  // values must appear in the line.
  EXPECT_TRUE(line.ends_with(
      R"([Test] 出口 proxy-1\n[API] 手机访问已开启\r\t\x00end 与 proxy-1\n[API] 手机访问已开启\r\t\x00end, 引用 "a\nb")"
      "\n"))
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace korb
