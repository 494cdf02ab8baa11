/*
 * Creates X25519 key pairs, derives public keys and converts between the two base64 spellings.
 * Both generation and shPublicKey go through publicFromPrivate, which works on 32 raw bytes, so
 * text is decoded before it and encoded after it.
 */
#include "self_hosted/self_hosted_keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/random.h"

namespace korb {

namespace {

constexpr size_t kKeySize = 32;

std::optional<std::string> publicFromPrivate(std::string_view priv) {
  if (priv.size() != kKeySize) return std::nullopt;
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(priv.data()), kKeySize);
  if (!key) {
    // Emptying OpenSSL's per-thread error queue keeps a later caller from reading this failure as
    // its own.
    ERR_clear_error();
    return std::nullopt;
  }
  uint8_t pub[kKeySize];
  // len goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // check against kKeySize.
  size_t len = sizeof pub;
  const bool ok = EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == kKeySize;
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(pub), kKeySize);
}

std::string_view withoutPadding(std::string_view key) {
  while (!key.empty() && key.back() == '=') key.remove_suffix(1);
  return key;
}

}  // namespace

Result<X25519KeyPair> generateSelfHostedWireGuardKeys() {
  std::string priv(kKeySize, '\0');
  if (auto st = randomBytes(reinterpret_cast<uint8_t*>(priv.data()), priv.size()); !st) return fail(st.error());
  auto pub = publicFromPrivate(priv);
  if (!pub) return fail("crypto/ecdh: X25519 key generation failed");
  X25519KeyPair pair{base64Encode(priv), base64Encode(*pub)};
  // The private bytes leave this function only as text.
  OPENSSL_cleanse(priv.data(), priv.size());
  return pair;
}

std::string selfHostedStandardKey(std::string_view key) {
  auto raw = base64DecodeStrict(withoutPadding(key), Base64Form::RawURL);
  // Text that does not decode is passed through unchanged, so a key already holding "+" or "/"
  // keeps its form.
  if (!raw) return std::string(key);
  return base64Encode(*raw);
}

std::string shNormalizeKey(std::string_view key) {
  std::string out(withoutPadding(key));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string shPublicKey(std::string_view privateKey) {
  auto raw = base64DecodeStrict(shNormalizeKey(privateKey), Base64Form::RawURL);
  if (!raw) return "";
  auto pub = publicFromPrivate(*raw);
  // The decoded private bytes are wiped before the result is tested, so the failure path clears
  // them too.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!pub) return "";
  return base64Encode(*pub, Base64Form::RawURL);
}

}  // namespace korb
