/*
 * Works out which CPU the router has and refuses executables built for another. Two kinds of names
 * are in use and must not be mixed: machine names from uname select a release asset, while the
 * build names from buildArch() select the expected ELF identity. For a download, routerMachine()
 * feeds the asset lookups, and verifyBinaryArch() then compares the fetched file with the build
 * this program itself was compiled for.
 */
#include "provisioning/binary_arch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/command.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/system/logger.h"

namespace korb {
namespace {

// A bound for a hang, not a speed: a loaded router may take seconds to fork.
constexpr auto kUnameTimeout = std::chrono::seconds(30);

// Rows are keyed by the names buildArch() returns. "riscv64" has no row, so on such a build each
// binary is refused.
struct ArchRow {
  std::string_view arch;
  ElfIdentity elf;
};

// e_machine values from the ELF standard: 3 i386, 8 MIPS, 40 ARM, 62 x86-64,
// 183 AArch64.
constexpr std::array<ArchRow, 8> kElfRows = {{
    {"mips", {1, 2, 8}},
    {"mipsle", {1, 1, 8}},
    {"mips64", {2, 2, 8}},
    {"mips64le", {2, 1, 8}},
    {"386", {1, 1, 3}},
    {"amd64", {2, 1, 62}},
    {"arm", {1, 1, 40}},
    {"arm64", {2, 1, 183}},
}};

using AssetRow = std::pair<std::string_view, std::string_view>;

// Keys are matched whole: "armv7l" finds its asset, while "armv7" would give an empty string.
constexpr std::array<AssetRow, 14> kXrayAssets = {{
    {"i386", "linux-32"},
    {"i686", "linux-32"},
    {"amd64", "linux-64"},
    {"x86_64", "linux-64"},
    {"arm64", "linux-arm64-v8a"},
    {"aarch64", "linux-arm64-v8a"},
    {"mips", "linux-mips32"},
    {"mipsel", "linux-mips32le"},
    {"mips64", "linux-mips64"},
    {"mips64el", "linux-mips64le"},
    {"armv5l", "linux-arm32-v5"},
    {"armv5tel", "linux-arm32-v5"},
    {"armv6l", "linux-arm32-v6"},
    {"armv7l", "linux-arm32-v7a"},
}};

// There are no 64-bit MIPS rows here, so "mips64" gives an empty string although the table above
// has an asset for it.
constexpr std::array<AssetRow, 12> kMihomoAssets = {{
    {"i386", "386"},
    {"i686", "386"},
    {"x86_64", "amd64"},
    {"amd64", "amd64"},
    {"aarch64", "arm64"},
    {"arm64", "arm64"},
    {"armv5l", "armv5"},
    {"armv5tel", "armv5"},
    {"armv6l", "armv6"},
    {"armv7l", "armv7"},
    {"mips", "mips-softfloat"},
    {"mipsel", "mipsle-softfloat"},
}};

template <size_t N>
std::string lookup(const std::array<AssetRow, N>& rows, std::string_view machine) {
  if (machine.empty()) return "";
  for (const auto& [name, asset] : rows) {
    if (name == machine) return std::string(asset);
  }
  return "";
}

std::string className(int c) {
  if (c == 1) return "32位";
  if (c == 2) return "64位";
  return strf("未知(%d)", static_cast<int64_t>(c));
}

std::string dataName(int d) {
  if (d == 1) return "小端(LE)";
  if (d == 2) return "大端(BE)";
  return strf("未知(%d)", static_cast<int64_t>(d));
}

// Reads up to n bytes at the start of path; fewer when the file is shorter.
Result<std::string> readHead(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string buf(n, '\0');
  size_t got = 0;
  // read() may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until n bytes are in or the file ends.
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Built before close(), which may change errno.
      Error e = pathError("read", path, errno);
      ::close(fd);
      return fail(e);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // Cut to what was read, so callers can tell a short file by its size instead of mistaking zero
  // padding for content.
  buf.resize(got);
  return buf;
}

}  // namespace

// Settled at compile time. The 64-bit MIPS test comes first because such compilers define __mips__
// as well. The names differ from uname's: "386" here is "i386" in the asset tables.
std::string_view buildArch() {
#if defined(__mips__) && defined(__mips64)
#if defined(__MIPSEB__)
  return "mips64";
#else
  return "mips64le";
#endif
#elif defined(__mips__)
#if defined(__MIPSEB__)
  return "mips";
#else
  return "mipsle";
#endif
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "";
#endif
}

// On false, *out is left as it was, so the result must be checked before the identity is used.
bool expectedElf(std::string_view arch, ElfIdentity* out) {
  for (const auto& row : kElfRows) {
    if (!arch.empty() && row.arch == arch) {
      *out = row.elf;
      return true;
    }
  }
  return false;
}

std::string xrayAssetArch(std::string_view machine) { return lookup(kXrayAssets, machine); }
std::string mihomoAssetArch(std::string_view machine) { return lookup(kMihomoAssets, machine); }

bool isMipsLE(const Env& env) {
  // A big-endian build that is running already proves the CPU's byte order.
  if (buildArch() == "mips") return false;
  // Six bytes reach just far enough: the magic in bytes 0 to 3, the class in 4 and the byte order
  // in 5. A file that is missing, short or not ELF (a script, say) is passed over, and the first
  // real ELF decides.
  for (const char* probe : {"/bin/busybox", "/bin/sh", "/usr/bin/xray"}) {
    auto head = readHead(env.fixed(probe), 6);
    if (!head || head->size() < 6 ||
        head->compare(0, 4,
                      "\x7f"
                      "ELF") != 0)
      continue;
    return (*head)[5] == 1;
  }
  if (auto info = readFile(env.fixed("/proc/cpuinfo"))) {
    std::string text = asciiLower(*info);
    // The text is in lower case by now, so "little endian" matches in any spelling of case. The
    // little-endian words are looked for first and win if both kinds occur.
    if (text.find("mipsel") != std::string::npos || text.find("little") != std::string::npos) return true;
    if (text.find("mipseb") != std::string::npos || text.find("big") != std::string::npos) return false;
  }
  KLOG("[架构] ⚠ 无法确定 MIPS 字节序，默认小端 (mipsel)");
  return true;
}

Result<std::string> routerMachine(const Env& env) {
  Command cmd;
  cmd.argv = {"uname", "-m"};
  cmd.timeout = kUnameTimeout;
  auto res = env.commands().run(cmd);
  if (!res) return fail(errorf("获取架构失败: %w", res.error()));
  if (auto st = res->status(); !st) return fail(errorf("获取架构失败: %w", st.error()));
  std::string machine(trimSpace(res->out));
  // The kernel gives the same "mips" for both byte orders, and the wrong choice would fetch an
  // asset that cannot run.
  if (machine == "mips" && isMipsLE(env)) machine = "mipsel";
  return machine;
}

// The length comes first, since e_machine occupies bytes 18 and 19 and later steps index without
// checks. The byte order must be known before e_machine can be read.
Status verifyElfHeader(std::string_view h, std::string_view arch) {
  if (h.size() < 20) return fail(errorf("无法读取文件头: %w", Error("unexpected EOF")));
  if (h.substr(0, 4) !=
      "\x7f"
      "ELF")
    return fail("不是有效的 ELF 二进制文件");
  // Without the unsigned cast, a byte such as 0xb7 could turn negative where char is signed, and
  // AArch64's 183 would never match.
  auto byte = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(h[i])); };
  int cls = byte(4), data = byte(5);
  int machine = 0;
  if (data == 1) {
    // AArch64 stores b7 00, which gives 183 + 256 * 0 = 183. Big-endian MIPS stores 00 08, which
    // the other branch reads as 256 * 0 + 8 = 8.
    machine = byte(18) + 256 * byte(19);
  } else if (data == 2) {
    machine = 256 * byte(18) + byte(19);
  } else {
    return fail(strf("未知 ELF 字节序: %d", static_cast<int64_t>(data)));
  }
  ElfIdentity want;
  if (!expectedElf(arch, &want)) {
    // Not knowing what runs here is no reason to run anything as root.
    KLOG("[架构验证] 未知的构建架构 %s，拒绝安装未经验证的二进制", std::string(arch));
    return fail(strf("无法验证 ELF：未知的构建架构 %s", std::string(arch)));
  }
  std::string name(arch);
  // Class, byte order and machine are compared in turn, so the message names the first difference
  // even when several exist.
  if (cls != want.elfClass) {
    return fail(strf("位数不匹配：下载的是 %s，当前系统是 %s（%s）", className(cls), className(want.elfClass), name));
  }
  if (data != want.data) {
    return fail(strf("字节序不匹配：下载的是 %s，当前系统是 %s（%s）", dataName(data), dataName(want.data), name));
  }
  if (machine != want.machine) {
    return fail(strf("CPU 架构不匹配：下载的是 e_machine=0x%x，当前系统 %s", static_cast<int64_t>(machine), name));
  }
  KLOG("[架构验证] ✓ ELF 匹配: class=%d endian=%d machine=0x%x (%s)", static_cast<int64_t>(cls),
       static_cast<int64_t>(data), static_cast<int64_t>(machine), name);
  return {};
}

Status verifyBinaryArch(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // This first open serves only to give a file that cannot be opened its own message, apart from
  // one whose header cannot be read.
  if (fd < 0) return fail(errorf("无法打开文件: %w", pathError("open", path, errno)));
  ::close(fd);
  auto head = readHead(path, 20);
  if (!head) return fail(errorf("无法读取文件头: %w", head.error()));
  return verifyElfHeader(*head, buildArch());
}

}  // namespace korb
