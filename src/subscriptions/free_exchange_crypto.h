// The cryptography of the signed free-subscription exchange, over OpenSSL:
// unpadded URL-safe base64, HMAC-SHA256, the canonical request string and
// the AES-256-GCM opening of an answer. Kept apart from the transport so
// each piece can be checked against values the center side computes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korb {

using FreeExchangeKey = std::array<uint8_t, 32>;

// Unpadded URL-safe base64, as the exchange writes keys, nonces,
// signatures and ciphertexts.
std::string base64RawURLEncode(std::string_view bytes);
// Nothing for any byte outside the URL-safe alphabet (padding included) and
// for a length no encoding gives.
std::optional<std::string> base64RawURLDecode(std::string_view text);

FreeExchangeKey hmacSha256(std::string_view key, std::string_view message);
inline std::string_view keyBytes(const FreeExchangeKey& k) {
  return {reinterpret_cast<const char*>(k.data()), k.size()};
}

// The seven lines a request is signed over, joined by line feeds.
struct CanonicalRequest {
  std::string_view method;
  std::string_view path;
  int64_t unixTime = 0;
  std::string_view nonce;  // 32 lower-case hex digits
  std::string_view sessionToken;
  std::string_view body;
};
std::string canonicalString(std::string_view versionLabel, const CanonicalRequest& r);

// The plaintext of ciphertext‖tag (the tag is its last 16 bytes) under key,
// nonce and the additional data; nothing when authentication fails. The
// ciphertext buffer is decrypted in place and becomes the plaintext.
std::optional<std::string> aes256GcmOpen(const FreeExchangeKey& key, std::string_view nonce, std::string ciphertext,
                                         std::string_view aad);

// Overwrites a secret before its memory is given back.
void wipeSecret(void* data, size_t n);

}  // namespace korb
