/*
 * Hashes bytes with an OpenSSL digest context and returns the SHA-256 as hex text. The constructor
 * prepares the context, update may then run many times, and hexDigest finishes it, so no update
 * belongs after that. A null context marks a failed setup: update then does nothing and hexDigest
 * gives an empty string.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace korb {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only an allocation failure can make these fail; hexDigest then says so
  // by giving no digest.
  if (state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

Sha256::~Sha256() {
  if (state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(std::string_view data) {
  if (state_->ctx && !data.empty()) EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A real digest is never empty, so the empty string can stand for failure; sha256File turns it
  // into an error.
  if (!state_->ctx || EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) return "";
  return hexText(md, len);
}

Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  Sha256 h;
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string digest = h.hexDigest();
  if (digest.empty()) return fail("sha256: digest unavailable");
  return digest;
}

}  // namespace korb
