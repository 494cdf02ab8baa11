// Small helpers for the share-link tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korb::testing {

// Standard base64 with padding, to build link payloads in tests.
inline std::string b64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (unsigned char c : s) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(v >> bits) & 63];
    }
  }
  if (bits) out += a[(v << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

inline const std::string kTestPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace korb::testing
