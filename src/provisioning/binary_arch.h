// Which engine build fits this router: the release asset names per CPU, the
// byte order of a router that calls itself "mips", and the ELF header check
// that keeps a binary for another CPU from ever being installed (engines run
// as root, so a wrong one is never tried "to see").
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "provisioning/provisioning_service.h"

namespace korb {

// The ELF identification a binary must carry to run here. The name buildArch
// gives is no promise of one: expectedElf tells.
struct ElfIdentity {
  int elfClass = 0;  // 1: 32-bit, 2: 64-bit
  int data = 0;      // 1: little-endian, 2: big-endian
  int machine = 0;   // e_machine
};

// The expected identity of build architecture arch; false when unknown.
bool expectedElf(std::string_view arch, ElfIdentity* out);

// The asset architecture of each release for a machine name (uname -m,
// trimmed; "mips" already corrected to "mipsel" on a little-endian CPU);
// "" when the release has no build for it.
std::string xrayAssetArch(std::string_view machine);
std::string mihomoAssetArch(std::string_view machine);

// Whether a router that calls itself "mips" is little-endian: the header of
// a system executable decides, else /proc/cpuinfo, else little-endian (most
// such routers are).
bool isMipsLE(const Env& env);

// "uname -m" of this machine, trimmed, with "mips" corrected to "mipsel" on
// a little-endian CPU. Errors read "获取架构失败: %w".
Result<std::string> routerMachine(const Env& env);

// An error unless path is an ELF executable for this router's CPU (class,
// byte order and machine). A build without an expected identity refuses.
Status verifyBinaryArch(const std::string& path);
// The same check on a header already read (at least 20 bytes for success).
Status verifyElfHeader(std::string_view header, std::string_view arch);

}  // namespace korb
