/*
 * Fills buffers from the kernel's random source and formats such bytes as hex text or a UUID. Both
 * formatters draw through randomBytes and pass its error on, so no identifier is made from a
 * partly filled buffer.
 */
#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace korb {

namespace {

// Kernels older than the getrandom call still have the device.
Status readURandom(uint8_t* buf, size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error("crypto/rand: " + errnoText(errno)));
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file sets no errno, so it is reported as EIO.
    if (r <= 0) {
      const int e = r < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error("crypto/rand: " + errnoText(e)));
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return {};
}

}  // namespace

Status randomBytes(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only the part still unfilled is asked of the device.
      if (errno == ENOSYS) return readURandom(buf + got, n - got);
      return fail(Error("crypto/rand: " + errnoText(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> randomSelfHostedHex(int n) {
  // One byte gives two hex characters, so an odd length cannot be met.
  if (n <= 0 || n % 2 != 0) return fail("随机十六进制长度必须是正偶数");
  std::vector<uint8_t> buf(static_cast<size_t>(n / 2));
  if (auto st = randomBytes(buf.data(), buf.size()); !st) return fail(st.error());
  return hexText(buf.data(), buf.size());
}

Result<std::string> randomSelfHostedUUID() {
  uint8_t b[16];
  if (auto st = randomBytes(b, sizeof b); !st) return fail(st.error());
  // The high four bits become the version: 0xd7 turns into 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become the variant 10: 0xd7 turns into 0x97.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return hexText(b, 4) + "-" + hexText(b + 4, 2) + "-" + hexText(b + 6, 2) + "-" + hexText(b + 8, 2) + "-" +
         hexText(b + 10, 6);
}

}  // namespace korb
