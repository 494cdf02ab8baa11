// UTF-8 as this system reads it: one decoder for every place that checks,
// repairs or walks a text (JSON and YAML writers, the data file's loader,
// share links, the trimming of Unicode spaces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korb {

struct Utf8Char {
  uint32_t codePoint = 0;
  size_t length = 0;  // 0: the byte there begins no well-formed sequence
};

// The character at text[i] when a well-formed sequence starts there:
// shortest form, no surrogate halves, nothing above U+10FFFF (the table of
// well-formed byte sequences in the Unicode standard).
inline Utf8Char utf8At(std::string_view text, size_t i) {
  const size_t n = text.size() - i;
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {};
    return {(uint32_t{c} & 0x1F) << 6 | (b(1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {};
    return {(uint32_t{c} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {};
    return {(uint32_t{c} & 0x07) << 18 | (uint32_t{b(1)} & 0x3F) << 12 | (uint32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F),
            4};
  }
  return {};
}

// The number of code points of UTF-8 text, as length limits on names count
// them (each byte that does not continue a sequence starts one).
size_t utf8CodePoints(std::string_view text);

// True when every byte belongs to a well-formed sequence.
bool isValidUTF8(std::string_view text);
// The text with every byte that does not begin a well-formed sequence
// replaced by U+FFFD, as JSON readers have always treated such bytes.
std::string toValidUTF8(std::string_view text);

}  // namespace korb
