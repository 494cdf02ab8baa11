/*
 * Checks how an engine build is matched to the router's CPU and how release metadata is read. The
 * machine name from uname selects the asset names of both engines, and the ELF header of a binary
 * is compared with the architecture of this build. Where MIPS byte order is unknown, it is probed
 * from executables and cpuinfo planted under a TempRoot, which stands in for the router's file
 * system. The last tests parse a version tag out of a redirect and a SHA-256 digest out of
 * published text. The header() helper supplies the small ELF images for both the header checks and
 * the byte order probes.
 */
#include "provisioning/binary_arch.h"

#include <gtest/gtest.h>

#include "provisioning/downloads.h"
#include "provisioning/engine_release.h"
#include "support/captured_log.h"
#include "support/release_server.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::TempRoot;

// An empty name means that the engine has no build for the machine. The two engines differ here:
// 64-bit MIPS has an Xray asset but no Mihomo one. Matching is case-sensitive.
TEST(ReleaseAssets, ArchitectureNamesOfBothEngines) {
  struct Case {
    const char* machine;
    const char* xray;
    const char* mihomo;
  };
  const Case cases[] = {
      {"i386", "linux-32", "386"},
      {"i686", "linux-32", "386"},
      {"x86_64", "linux-64", "amd64"},
      {"amd64", "linux-64", "amd64"},
      {"aarch64", "linux-arm64-v8a", "arm64"},
      {"arm64", "linux-arm64-v8a", "arm64"},
      {"mips", "linux-mips32", "mips-softfloat"},
      {"mipsel", "linux-mips32le", "mipsle-softfloat"},
      {"mips64", "linux-mips64", ""},
      {"mips64el", "linux-mips64le", ""},
      {"armv5l", "linux-arm32-v5", "armv5"},
      {"armv5tel", "linux-arm32-v5", "armv5"},
      {"armv6l", "linux-arm32-v6", "armv6"},
      {"armv7l", "linux-arm32-v7a", "armv7"},
      {"riscv64", "", ""},
      {"X86_64", "", ""},  // matched exactly
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xrayAssetArch(c.machine), c.xray) << c.machine;
    EXPECT_EQ(mihomoAssetArch(c.machine), c.mihomo) << c.machine;
  }
}

TEST(ReleaseAssets, MachineNameComesFromUnameTrimmed) {
  TempRoot root;
  auto runner = std::make_shared<testing::ScriptedRunner>();
  runner->on("uname", 0, " aarch64\n");
  auto machine = routerMachine(*root.envWith(runner));
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(*machine, "aarch64");
  // From here on the runner answers uname with a failure. The error message carries the exit
  // status, not what the command wrote to stderr.
  runner->on("uname", 1, "", "uname: broken");
  machine = routerMachine(*root.envWith(runner));
  ASSERT_FALSE(machine.has_value());
  EXPECT_EQ(machine.error().message(), "获取架构失败: exit status 1");
}

// An ELF header of 20 bytes with the given identification.
std::string header(int cls, int data, int machine) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\x7fELF"
  // would swallow the E.
  std::string h(
      "\x7f"
      "ELF",
      4);
  // 20 bytes is just enough: the machine field occupies bytes 18 and 19, the last that the check
  // needs.
  h.resize(20, '\0');
  return testing::withElfIdentity(h, cls, data, machine);
}

TEST(ElfCheck, AcceptsOnlyTheBuildsOwnCpu) {
  // Class, byte order and machine must all agree with the architecture, and the first mismatch is
  // the one reported. A 32-bit 386 header on amd64 differs in class and machine, but the message
  // names the class. The machine is printed in hex, so 40 shows as 0x28 and 183 as 0xb7. A header
  // cut to 19 bytes is a read error, and an unknown architecture is refused rather than waved
  // through.
  struct Case {
    std::string header;
    const char* arch;
    const char* error;  // "" accepted
  };
  const Case cases[] = {
      {header(1, 2, 8), "mips", ""},
      {header(1, 1, 8), "mips", "字节序不匹配：下载的是 小端(LE)，当前系统是 大端(BE)（mips）"},
      {header(2, 2, 8), "mips", "位数不匹配：下载的是 64位，当前系统是 32位（mips）"},
      {header(1, 2, 40), "mips", "CPU 架构不匹配：下载的是 e_machine=0x28，当前系统 mips"},
      {header(1, 1, 8), "mipsle", ""},
      {header(2, 1, 62), "amd64", ""},
      {header(1, 1, 3), "amd64", "位数不匹配：下载的是 32位，当前系统是 64位（amd64）"},
      {header(2, 1, 183), "amd64", "CPU 架构不匹配：下载的是 e_machine=0xb7，当前系统 amd64"},
      {header(2, 1, 183), "arm64", ""},
      {header(1, 1, 40), "arm", ""},
      {header(1, 1, 3), "386", ""},
      {header(2, 2, 8), "mips64", ""},
      {header(2, 1, 8), "mips64le", ""},
      {header(3, 1, 62), "amd64", "位数不匹配：下载的是 未知(3)，当前系统是 64位（amd64）"},
      {header(2, 7, 62), "amd64", "未知 ELF 字节序: 7"},
      {header(1, 2, 8), "riscv64", "无法验证 ELF：未知的构建架构 riscv64"},
      {header(1, 2, 8), "", "无法验证 ELF：未知的构建架构 "},
      {std::string("#!/bin/sh\necho Xray 1.0\n"), "mips", "不是有效的 ELF 二进制文件"},
      {header(1, 2, 8).substr(0, 19), "mips", "无法读取文件头: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto st = verifyElfHeader(c.header, c.arch);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.arch << " " << c.error;
  }
}

TEST(ElfCheck, ReadsTheFile) {
  TempRoot root;
  CapturedLog log;
  // The check compares with the architecture this test was built for, so TANDU_RELEASE_ENGINE must
  // name a binary for that same CPU.
  ASSERT_TRUE(verifyBinaryArch(TANDU_RELEASE_ENGINE).has_value());
  EXPECT_TRUE(log.contains("[架构验证] ✓ ELF 匹配: class="));
  auto st = verifyBinaryArch(root.at("/missing"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("无法打开文件: open ", 0), 0u) << st.error().message();
  // These four bytes are a correct ELF magic, but the file ends before the fields that matter, so
  // the read is what fails.
  root.write("/short",
             "\x7f"
             "ELF");
  st = verifyBinaryArch(root.at("/short"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "无法读取文件头: unexpected EOF");
}

// The probe tries sources in a fixed order and stops at the first that gives an answer. Each block
// uses a fresh root so that only the files it writes can decide.
TEST(MipsByteOrder, SystemExecutablesThenCpuinfoThenLittle) {
  if (buildArch() == "mips") GTEST_SKIP() << "a big-endian MIPS build knows its byte order without probing";
  std::string le = header(1, 1, 8), be = header(1, 2, 8);
  {
    TempRoot root;
    // Five bytes hold indexes 0 to 4, and the byte order is stored at index 5.
    root.write("/bin/busybox", le.substr(0, 5));  // too short: skipped
    root.write("/bin/sh", be);
    // This one disagrees with /bin/sh on purpose: the result must be big-endian, which shows that
    // /bin/sh is asked first.
    root.write("/usr/bin/xray", le);
    EXPECT_FALSE(isMipsLE(*root.env()));
  }
  {
    TempRoot root;
    // A script has no ELF header and says nothing about the CPU, so the probe moves on to the next
    // file.
    root.write("/bin/busybox", "#!/bin/sh\n");
    root.write("/usr/bin/xray", le);
    EXPECT_TRUE(isMipsLE(*root.env()));
  }
  {
    TempRoot root;
    // This root has no executables, which leaves cpuinfo to decide. Its explicit byte order line
    // is recognised in capitals.
    root.write("/proc/cpuinfo",
               "system type : MediaTek MT7621 ver:1 eco:3\ncpu model : MIPS 1004Kc V2.15\nisa : mips1 mips32r2\nBYTE "
               "ORDER : Big\n");
    EXPECT_FALSE(isMipsLE(*root.env()));
    // Without a byte order line, the "el" in the CPU model name is enough for little-endian.
    root.write("/proc/cpuinfo", "cpu model : MIPSEL 24Kc\n");
    EXPECT_TRUE(isMipsLE(*root.env()));
  }
  {
    TempRoot root;
    CapturedLog log;
    EXPECT_TRUE(isMipsLE(*root.env()));
    EXPECT_TRUE(log.contains("[架构] ⚠ 无法确定 MIPS 字节序，默认小端 (mipsel)"));
  }
}

// The tag is what follows the last slash, and it must start with "v". Anything else gives an empty
// string, so a redirect to some other page is not taken for a version.
TEST(ReleaseTags, TakenFromTheRedirectsLastElement) {
  struct Case {
    const char* location;
    const char* tag;
  };
  const Case cases[] = {
      {"https://example.test/XTLS/Xray-core/releases/tag/v26.3.27", "v26.3.27"},
      {"/releases/tag/v1.19.24", "v1.19.24"},
      {"https://example.test/releases/tag/", ""},
      {"https://example.test/releases/tag/26.3.27", ""},
      {"v26.3.27", ""},  // no "/"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tagFromLocation(c.location), c.tag) << c.location;
}

// Both layouts must give the same lower-case digest, whatever case was published. A SHA2-512 value
// has 128 digits and must not be taken for a SHA-256, and 63 digits are refused as well. An empty
// result means that no digest was found.
TEST(PublishedDigests, SumLinesAndReleaseDigestFiles) {
  const std::string hex = std::string(64, 'a');
  const std::string upper = std::string(64, 'A');
  EXPECT_EQ(parsePublishedDigest(hex + "  Xray-linux-64.zip\n"), hex);
  EXPECT_EQ(parsePublishedDigest("MD5= 1234\nSHA1= 5678\nSHA2-256= " + upper + "\nSHA2-512= 9abc\n"), hex);
  EXPECT_EQ(parsePublishedDigest("SHA256= " + hex), hex);
  EXPECT_EQ(parsePublishedDigest("MD5= 1234\nSHA2-512= " + hex + hex + "\n"), "");
  EXPECT_EQ(parsePublishedDigest("SHA2-256= " + hex.substr(1) + "\n"), "");
  EXPECT_EQ(parsePublishedDigest("<html>not found</html>"), "");
}

}  // namespace
}  // namespace korb
