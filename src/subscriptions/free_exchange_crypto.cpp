/*
 * Signs requests and opens sealed answers with OpenSSL; the functions share no state. The secure
 * client signs a canonicalString with hmacSha256, derives its session and response keys with the
 * same function, and hands the payload request's canonical string to aes256GcmOpen as additional
 * data. An answer therefore opens only against the very request it was sealed for. The base64 pair
 * translates between the URL-safe alphabet and the standard one OpenSSL works in.
 */
#include "subscriptions/free_exchange_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "base/sha256.h"
#include "base/strf.h"

namespace korb {

namespace {

constexpr size_t kTagBytes = 16;

bool isRawURLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string base64RawURLEncode(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock appends
  // but does not count. 32 bytes need 44 + 1; the one '=' is then dropped, leaving 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64RawURLDecode(std::string_view text) {
  // One character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded;
  padded.reserve(text.size() + 3);
  for (char c : text) {
    // Checked here because the block decoder itself skips surrounding white space and takes '=',
    // '+' and '/'.
    if (!isRawURLChar(c)) return std::nullopt;
    padded += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // The decoder takes only whole groups of four: 43 characters get one '=', 42 get two, 44 none.
  const size_t pad = (4 - text.size() % 4) % 4;
  padded.append(pad, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  // The block decoder counts the padding as zero bytes.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

FreeExchangeKey hmacSha256(std::string_view key, std::string_view message) {
  FreeExchangeKey out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  return out;
}

std::string canonicalString(std::string_view versionLabel, const CanonicalRequest& r) {
  Sha256 bodyHash;
  bodyHash.update(r.body);
  // The body goes in as a hex digest, so line feeds inside it cannot shift the other lines. An
  // empty body still has its digest line, and no line feed follows the last one.
  return strf("%s\n%s\n%s\n%d\n%s\n%s\n%s", versionLabel, r.method, r.path, r.unixTime, r.nonce, r.sessionToken,
              bodyHash.hexDigest());
}

std::optional<std::string> aes256GcmOpen(const FreeExchangeKey& key, std::string_view nonce, std::string ciphertext,
                                         std::string_view aad) {
  // Also keeps the subtraction below from wrapping; exactly 16 bytes is a tag over an empty
  // plaintext.
  if (ciphertext.size() < kTagBytes) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const size_t textLen = ciphertext.size() - kTagBytes;
  auto* data = reinterpret_cast<unsigned char*>(ciphertext.data());
  int len = 0;
  // The order matters: nonce length before key and nonce, additional data (no output buffer)
  // before ciphertext, and the tag before the final call, which is what compares it.
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), data, &len, data, static_cast<int>(textLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), data + textLen) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), data + len, &len) == 1;
  if (!ok) {
    // Decryption has already written unauthenticated plaintext into the buffer by the time the tag
    // is found wrong.
    wipeSecret(ciphertext.data(), ciphertext.size());
    return std::nullopt;
  }
  ciphertext.resize(textLen);
  return ciphertext;
}

// A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is not.
void wipeSecret(void* data, size_t n) { OPENSSL_cleanse(data, n); }

}  // namespace korb
