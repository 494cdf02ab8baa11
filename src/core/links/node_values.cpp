/*
 * Tests REALITY keys, short IDs and shadowsocks 2022 passwords, and turns a hysteria2 bandwidth
 * text into bits per second. The functions share no state and do not call one another. Bad input
 * comes back as false or as no value.
 */
#include "core/links/node_values.h"

#include "base/base64.h"
#include "base/strings.h"

namespace korb {

bool isRealityPublicKey(std::string_view key) {
  // 32 bytes are 43 characters unpadded; a decoder must not see more.
  if (key.size() != 43) return false;
  auto raw = base64DecodeStrict(key, Base64Form::RawURL);
  // 43 characters carry 258 bits, two more than 32 bytes need, so the decoded size is tested as
  // well.
  return raw && raw->size() == 32;
}

bool isRealityShortId(std::string_view id) {
  // An odd count would leave half a byte. The empty ID passes here and skips the loop.
  if (id.size() > 16 || id.size() % 2 != 0) return false;
  for (char c : id) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

std::optional<uint64_t> hysteriaBandwidthBps(std::string_view text) {
  text = trimSpace(text);
  size_t digits = 0;
  while (digits < text.size() && isASCIIDigit(text[digits])) ++digits;
  // Twelve digits of Tbps are far past any link; the bound keeps the
  // product in 64 bits.
  if (digits == 0 || digits > 12) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  const std::string unit = asciiLower(trimSpace(text.substr(digits)));
  uint64_t scale = 0;
  if (unit.empty() || unit == "mbps") {
    scale = 1000 * 1000;
  } else if (unit == "bps") {
    scale = 1;
  } else if (unit == "kbps") {
    scale = 1000;
  } else if (unit == "gbps") {
    scale = 1000 * 1000 * 1000;
  } else if (unit == "tbps") {
    scale = 1000ULL * 1000 * 1000 * 1000;
  } else {
    return std::nullopt;
  }
  // Dividing first keeps the test itself from overflowing: for tbps the limit is 18446744, so
  // "18446745 tbps" gives nothing.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

bool isShadowsocksKeyFor(std::string_view method, std::string_view password) {
  const std::string m = asciiLower(method);
  // Other methods return before the password is looked at, so even an empty one passes for them.
  if (!m.starts_with("2022-blake3-")) return true;
  const size_t need = m.starts_with("2022-blake3-aes-128-") ? 16 : 32;
  if (password.empty()) return false;
  for (std::string_view key : splitOn(password, ':')) {
    auto raw = base64DecodeStrict(key, Base64Form::Standard);
    if (!raw || raw->size() < need) return false;
  }
  return true;
}

}  // namespace korb
