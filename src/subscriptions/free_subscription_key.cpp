/*
 * Finds out which key identifier and key file the configuration names, then loads and checks the
 * client key. fromConfig only resolves the names; the file is opened anew by each call of
 * loadFreeSubscriptionCredentials. There readPrivateFile vets the file and returns its raw text,
 * which is trimmed and test-decoded before the credentials are returned. Buffers that held key
 * material are wiped along the way.
 */
#include "subscriptions/free_subscription_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "core/app/config.h"
#include "subscriptions/free_exchange_crypto.h"
#include "subscriptions/free_subscription_secure_client.h"

namespace korb {

namespace {

// A key file holds one line; anything longer is not a key file.
constexpr size_t kMaxKeyFileBytes = 1024;

// The file's bytes once it is known to be the owner's alone.
Result<std::string> readPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks and the read concern the same file
  // even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(pathError("stat", path, err));
  }
  std::string refusal;
  if (!S_ISREG(st.st_mode)) {
    refusal = strf("%s 不是普通文件", path);
  } else if (st.st_uid != ::geteuid()) {
    refusal = strf("%s 不属于本服务的用户", path);
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    refusal = strf("%s 的权限为 %s，组或其他用户可读，应为 0600", path, fmt::format("{:04o}", st.st_mode & 07777));
  } else if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
    refusal = strf("%s 过大", path);
  }
  if (!refusal.empty()) {
    ::close(fd);
    return fail(refusal);
  }
  // The fixed size bounds the read even if the file grows after the size check.
  std::string text(kMaxKeyFileBytes, '\0');
  size_t got = 0;
  // A read may return less than asked for, so it repeats until the end of the file or a full
  // buffer.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      // Part of the key may already have been read.
      wipeSecret(text.data(), text.size());
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace

FreeSubscriptionKeySource FreeSubscriptionKeySource::fromConfig(const Config& cfg, const Env& env) {
  const FreeSubscriptionConfig& f = cfg.freeSubscription;
  FreeSubscriptionKeySource s;
  s.keyId = f.keyId.empty() ? std::string(kDefaultFreeSubscriptionKeyId) : f.keyId;
  // Without a file name keyFile stays empty, which loading reports as not set up.
  if (!f.keyFile.empty()) s.keyFile = env.fixed(f.keyFile);
  return s;
}

FreeSubscriptionCredentials::~FreeSubscriptionCredentials() { wipeSecret(clientKey.data(), clientKey.size()); }

Result<FreeSubscriptionCredentials> loadFreeSubscriptionCredentials(const FreeSubscriptionKeySource& source) {
  if (source.keyFile.empty()) return fail("config.json 未设置 free_subscription.key_file");
  auto text = readPrivateFile(source.keyFile);
  if (!text) return fail(text.error());
  FreeSubscriptionCredentials c;
  c.keyId = source.keyId;
  // Trimming lets the file end in a line feed, as editors leave it.
  c.clientKey = std::string(trimASCIISpace(*text));
  wipeSecret(text->data(), text->size());
  // Decoded only to check the length: the credentials keep the text form, which freeSecureFetch
  // decodes itself. The decoded bytes are wiped whether or not the length is right.
  auto key = base64RawURLDecode(c.clientKey);
  const bool valid = key && key->size() == 32;
  if (key) wipeSecret(key->data(), key->size());
  if (!valid) return fail(strf("%s 的内容不是 32 字节的密钥（43 个 URL 安全的 base64 字符）", source.keyFile));
  return c;
}

}  // namespace korb
