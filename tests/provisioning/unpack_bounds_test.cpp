// The two bounds of unpacking a release: what the zip directory says is
// checked before anything runs, and what the unzip tool writes is counted
// as it comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/files.h"
#include "provisioning/unzip_stream.h"
#include "provisioning/zip_directory.h"
#include "support/release_server.h"
#include "support/standin_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::zipArchive;

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// An archive of one entry "xray" whose sizes do not fit 32 bits: the
// directory says 0xffffffff and, when size is given, a zip64 field holds it.
std::string zip64Entry(std::optional<uint64_t> size) {
  std::string out;
  put32(out, 0x04034b50);
  for (uint32_t v : {20u, 0u, 8u, 0u, 0u}) put16(out, v);
  for (uint32_t v : {0u, 0xffffffffu, 0xffffffffu}) put32(out, v);
  put16(out, 4);
  put16(out, 0);
  out += "xray";
  std::string extra;
  if (size) {
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, *size);
    put64(extra, 4096);
  }
  const auto central = static_cast<uint32_t>(out.size());
  put32(out, 0x02014b50);
  for (uint32_t v : {0x031eu, 45u, 0u, 8u, 0u, 0u}) put16(out, v);
  for (uint32_t v : {0u, 0xffffffffu, 0xffffffffu}) put32(out, v);
  put16(out, 4);
  put16(out, static_cast<uint32_t>(extra.size()));
  for (uint32_t v : {0u, 0u, 0u}) put16(out, v);
  put32(out, 0100755u << 16);
  put32(out, 0);
  out += "xray" + extra;
  const auto centralSize = static_cast<uint32_t>(out.size()) - central;
  put32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, 1u, 1u}) put16(out, v);
  put32(out, centralSize);
  put32(out, central);
  put16(out, 0);
  return out;
}

// The archive's end record with a comment after it, as archivers may write.
std::string withComment(std::string zip, const std::string& comment) {
  zip.resize(zip.size() - 2);
  put16(zip, static_cast<uint32_t>(comment.size()));
  return zip + comment;
}

// The end record pointing its directory past the end of the file.
std::string directoryOutOfBounds(std::string zip) {
  const size_t end = zip.size() - 22;
  zip[end + 16] = zip[end + 17] = zip[end + 18] = zip[end + 19] = '\x7f';
  return zip;
}

TEST(ZipDirectory, ReadsKindAndSizeOfTheEntryBeforeAnythingIsUnpacked) {
  const int64_t cap = 64 << 20;
  const std::string engine(1000, 'e');
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // "" when the entry may be unpacked
  } cases[] = {
      {"a regular file", zipArchive("xray", engine), ""},
      {"a file from an archiver that gives no type", zipArchive({{"xray", engine, 0}}), ""},
      {"an archive comment after the directory", withComment(zipArchive("xray", engine), "built by CI"), ""},
      {"the file among others", zipArchive({{"LICENSE", "MPL"}, {"xray", engine}, {"README.md", "hi"}}), ""},
      {"a link", zipArchive({{"xray", "/etc/shadow", 0120777}}), "zip 中的 xray 是符号链接"},
      {"a fifo", zipArchive({{"xray", "", 010644}}), "zip 中的 xray 不是普通文件"},
      {"a nested name only", zipArchive("bin/xray", engine), "zip 中未找到 xray"},
      {"two of them", zipArchive({{"xray", engine}, {"xray", "other"}}), "zip 中有多个 xray"},
      {"5 GiB in a zip64 field", zip64Entry(uint64_t{5} << 30), "xray 超过大小上限 (67108864 字节)"},
      {"zip64 sizes promised but absent", zip64Entry(std::nullopt), "打开 zip 失败: zip64 sizes missing"},
      {"directory past the end", directoryOutOfBounds(zipArchive("xray", engine)),
       "打开 zip 失败: central directory out of bounds"},
      {"no end record", zipArchive("xray", engine).substr(0, 1000), "打开 zip 失败: not a valid zip file"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(dir.file("a.zip"), c.archive, 0644));
    auto entry = findZipEntry(dir.file("a.zip"), "xray");
    Status st = entry ? checkUnpackable("xray", *entry, cap) : Status(fail(entry.error()));
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    if (st) {
      EXPECT_EQ(entry->size, engine.size());
    }
  }
}

// A runner that finds no program at all.
class NoPrograms : public CommandRunner {
 public:
  Result<CommandResult> run(const Command&) override { return fail("not here"); }
  std::optional<std::string> lookPath(const std::string&) override { return std::nullopt; }
};

TEST(UnzipStream, CountsWhatTheToolWritesAndLeavesNothingOnFailure) {
  if (!SystemCommandRunner().lookPath("unzip")) GTEST_SKIP() << "no unzip tool here (apt-get install unzip)";
  testing::TempRoot root;
  const std::string engine = "an engine\n" + std::string(4096, 'x');
  ASSERT_TRUE(writeFile(root.at("/good.zip"), zipArchive("xray", engine), 0644));
  // 64 MiB of zeros whose directory claims 1 MiB.
  ASSERT_TRUE(writeFile(root.at("/bomb.zip"), testing::zipOfZeros("xray", 64 << 20, 1 << 20), 0644));
  const std::string out = root.at("/xray");
  StopSignal stopped;
  stopped.stop();
  struct Case {
    const char* name;
    std::string archive;
    std::string tool;  // a stand-in's script, "" for the system's tool, "-" for none
    std::chrono::milliseconds timeout;
    const StopSignal* cancel;
    std::string error;  // "" for success
    std::string output;
  } cases[] = {
      {"the entry", "/good.zip", "", 30s, nullptr, "", ""},
      {"more than the cap", "/bomb.zip", "", 30s, nullptr, "xray 超过大小上限 (1048576 字节)", ""},
      {"the tool fails", "/good.zip", "echo 'caution: filename not matched:  xray' >&2; exit 11", 30s, nullptr,
       "exit status 11", "caution: filename not matched:  xray\n"},
      {"the tool hangs", "/good.zip", "printf partial; exec sleep 60", 500ms, nullptr, "signal: killed", ""},
      {"shut-down", "/good.zip", "printf partial; exec sleep 60", 60s, &stopped, "signal: killed", ""},
      {"no tool", "/good.zip", "-", 30s, nullptr, R"(exec: "unzip": executable file not found in $PATH)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standins = std::make_shared<testing::StandinRunner>();
    if (!c.tool.empty() && c.tool != "-") standins->script("unzip", c.tool);
    EnvPtr env = c.tool == "-" ? root.envWith(std::make_shared<NoPrograms>()) : root.envWith(standins);
    std::string output;
    const auto began = std::chrono::steady_clock::now();
    Status st = unzipEntryToFile(*env, root.at(c.archive), "xray", out, 1 << 20, c.timeout, c.cancel, &output);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(output, c.output);
    if (c.error.empty()) {
      EXPECT_EQ(root.read("/xray"), engine);
      struct stat sb {};
      ASSERT_EQ(::stat(out.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0755u);
      ::unlink(out.c_str());
    } else {
      EXPECT_FALSE(fileExists(out));
    }
  }
}

}  // namespace
}  // namespace korb
