// The bounds of unpacking a release: what the archive's directory says is
// checked before anything runs, and what the unzip tool or the built-in
// unpacker writes is counted as it comes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/files.h"
#include "provisioning/unzip_stream.h"
#include "provisioning/zip_entry.h"
#include "support/release_server.h"
#include "support/standin_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::zipArchive;

// Writes the low byte first, the byte order of zip files, and drops anything above 16 bits: 0x031e
// becomes 1e 03.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  // The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" signature as it
  // stands in a file.
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// An archive of one entry "xray" whose size does not fit 32 bits: the
// directory says 0xffffffff and a zip64 field holds it.
std::string zip64Entry(uint64_t size) {
  std::string out;
  // The local header is followed by no data at all. The entry has to be refused on what the
  // directory says, before anyone tries to read its content.
  put32(out, 0x04034b50);
  for (uint32_t v : {45u, 0u, 8u, 0u, 0u}) put16(out, v);
  for (uint32_t v : {0u, 0xffffffffu, 0xffffffffu}) put32(out, v);
  put16(out, 4);
  put16(out, 0);
  out += "xray";
  std::string extra;
  // The zip64 field carries two 64-bit values, 16 bytes in all: the unpacked size first, then the
  // packed size. They stand in for the two 0xffffffff values in the directory entry.
  put16(extra, 0x0001);
  put16(extra, 16);
  put64(extra, size);
  put64(extra, 4096);
  // Taken before the directory is written, since the end record must point at its start: 30 bytes
  // of local header plus 4 of name give 34.
  const auto central = static_cast<uint32_t>(out.size());
  put32(out, 0x02014b50);
  // The high byte 3 of 0x031e marks the entry as made on Unix. Without it the mode in the external
  // attributes would not be read as a Unix mode.
  for (uint32_t v : {0x031eu, 45u, 0u, 8u, 0u, 0u}) put16(out, v);
  for (uint32_t v : {0u, 0xffffffffu, 0xffffffffu}) put32(out, v);
  put16(out, 4);
  put16(out, static_cast<uint32_t>(extra.size()));
  for (uint32_t v : {0u, 0u, 0u}) put16(out, v);
  // The Unix mode occupies the upper 16 bits. 0100755 is a regular file, so the entry passes the
  // check of its kind and fails on its size alone.
  put32(out, 0100755u << 16);
  put32(out, 0);
  out += "xray" + extra;
  // 46 bytes of fixed fields, 4 of name and 20 of extra field make 70. It must be computed before
  // the end record is appended.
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
  // The last two bytes of an archive without a comment are its comment length, 0. They are
  // replaced by the real length: 11 for "built by CI". The input must not have a comment already,
  // and the new one must fit 16 bits.
  zip.resize(zip.size() - 2);
  put16(zip, static_cast<uint32_t>(comment.size()));
  return zip + comment;
}

// An archive made off Unix, as such archivers write one: the entry carries
// DOS attributes and no Unix mode.
std::string dosArchive(const std::string& name, uint32_t attributes) {
  testing::TempDir dir;
  const std::string path = dir.file("dos.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  static const char kContent[] = "an engine";
  // The 0 tells libzip not to free the buffer. It reads the bytes only when the archive is closed,
  // so the buffer has to live until then. The size leaves out the terminating zero.
  zip_source_t* src = zip_source_buffer(z, kContent, sizeof kContent - 1, 0);
  const zip_int64_t at = src ? zip_file_add(z, name.c_str(), src, 0) : -1;
  // The order matters: the attributes must be set before zip_close, which writes the archive to
  // disk. Until that succeeds there is no finished file to read back.
  if (at < 0 || zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_DOS, attributes) != 0 ||
      zip_close(z) != 0) {
    throw std::runtime_error("writing a DOS archive");
  }
  return *readFile(path);
}

// More than the directory bound in names alone.
std::string hugeDirectory() {
  std::vector<testing::ZipItem> items{{"xray", "an engine"}};
  // 20 names of 60000 bytes make 1200000, above the bound of 1048576, while each name still fits
  // the 16-bit length field. The xray entry itself is in order, so only the size of the directory
  // can cause the refusal.
  for (char c = 'a'; c < 'a' + 20; ++c) items.push_back({std::string(60000, c), ""});
  return zipArchive(items);
}

TEST(ZipEntry, ReadsKindAndSizeOfTheEntryBeforeAnythingIsUnpacked) {
  // 64 << 20 is 67108864, the number in the expected size error. The 5 GiB entry exceeds it only
  // if the zip64 field is read.
  const int64_t cap = 64 << 20;
  const std::string engine(1000, 'e');
  testing::TempDir dir;
  const std::string path = dir.file("a.zip");
  // Each expected error is the whole message, and an empty one means the entry is accepted. The
  // third value of a ZipItem is the Unix mode with the file type; 0 gives no type and is accepted,
  // while links, fifos and directories are refused.
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // "" when the entry may be unpacked
  } cases[] = {
      {"a regular file", zipArchive("xray", engine), ""},
      {"a file from an archiver that gives no type", zipArchive({{"xray", engine, 0}}), ""},
      {"a file made off Unix", dosArchive("xray", 0x20), ""},
      {"an archive comment after the directory", withComment(zipArchive("xray", engine), "built by CI"), ""},
      {"the file among others", zipArchive({{"LICENSE", "MPL"}, {"xray", engine}, {"README.md", "hi"}}), ""},
      {"a link", zipArchive({{"xray", "/etc/shadow", 0120777}}), "zip 中的 xray 是符号链接"},
      {"a fifo", zipArchive({{"xray", "", 010644}}), "zip 中的 xray 不是普通文件"},
      {"a directory", zipArchive({{"xray", "", 040755}}), "zip 中的 xray 不是普通文件"},
      {"a directory made off Unix", dosArchive("xray", 0x10), "zip 中的 xray 不是普通文件"},
      {"a nested name only", zipArchive("bin/xray", engine), "zip 中未找到 xray"},
      {"two of them", zipArchive({{"xray", engine}, {"xray", "other"}}), "zip 中有多个 xray"},
      {"5 GiB in a zip64 field", zip64Entry(uint64_t{5} << 30), "xray 超过大小上限 (67108864 字节)"},
      {"a directory past its bound", hugeDirectory(), "打开 zip 失败: central directory larger than 1048576 bytes"},
      {"a cut-off archive", zipArchive("xray", engine).substr(0, 1000), "打开 zip 失败: Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(path, c.archive, 0644));
    Status st = checkZipEntry(path, "xray", cap);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

// After an unpack: the engine at out, executable (removed again for the
// next case), or nothing at all.
void expectUnpacked(const std::string& out, const std::string& engine, bool succeeded) {
  // A failed unpack must not leave even a partial file, which could later be taken for an engine.
  if (!succeeded) {
    EXPECT_FALSE(fileExists(out));
    return;
  }
  EXPECT_EQ(readFile(out).value_or(""), engine);
  struct stat sb {};
  ASSERT_EQ(::stat(out.c_str(), &sb), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set on
  // the result.
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ::unlink(out.c_str());
}

// The cap is 1 << 20, or 1048576 bytes. The archive of zeros declares exactly that much, so its
// declared size does not exceed the cap and the excess shows only when the unpacked bytes are
// counted.
TEST(ZipEntry, TheBuiltInUnpackerStopsAtTheCap) {
  testing::TempRoot root;
  const std::string engine = "an engine\n" + std::string(4096, 'x');
  const std::string out = root.at("/xray");
  struct Case {
    const char* name;
    std::string archive;
    std::string error;  // "" for success
  } cases[] = {
      {"the entry", zipArchive({{"README.md", "hi"}, {"xray", engine}}), ""},
      {"64 MiB of zeros declared as 1 MiB", testing::zipOfZeros("xray", 64 << 20, 1 << 20),
       "xray 超过大小上限 (1048576 字节)"},
      {"no such entry", zipArchive("README.md", "hi"), "zip 中未找到 xray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(root.at("/a.zip"), c.archive, 0644));
    // Takes the directory to unpack into; the file gets the entry's name, which is how it ends up
    // at out.
    Status st = unzipEntry(root.at("/a.zip"), "xray", root.at(""), 1 << 20);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    expectUnpacked(out, engine, c.error.empty());
  }
}

// A runner that finds no program at all.
class NoPrograms : public CommandRunner {
 public:
  // Both ways to a program are closed: lookPath finds none, and a run would fail too.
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
  // Stopped before any case starts, so the "shut-down" case meets a signal that is already set.
  // Its own timeout is 60 s, so only the signal can end it within the 20 s allowed below.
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
    // The hanging scripts sleep for 60 s, so finishing within 20 s proves that the tool was killed
    // and not waited for. The exec puts sleep in the shell's place, so the kill reaches the
    // sleeping process itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    // Only the tool's error text lands in output. What it prints on standard output is the entry's
    // content, so "partial" must not show up here.
    EXPECT_EQ(output, c.output);
    // All cases share one target path. Removing the engine after a success is what lets the next
    // failing case prove that it left nothing.
    expectUnpacked(out, engine, c.error.empty());
  }
}

}  // namespace
}  // namespace korb
