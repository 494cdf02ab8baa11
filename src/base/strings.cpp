#include "base/strings.h"

namespace korb {

namespace {

bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode white-space character that starts at `p`, or 0.
size_t spaceRuneAt(std::string_view s, size_t p) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (isASCIISpace(b(p))) return 1;
  if (p + 1 < s.size() && b(p) == 0xC2 && (b(p + 1) == 0x85 || b(p + 1) == 0xA0)) return 2;
  if (p + 2 < s.size()) {
    const unsigned c0 = b(p), c1 = b(p + 1), c2 = b(p + 2);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character that ends just before `end`.
size_t spaceRuneBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceRuneAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end) {
    const size_t n = spaceRuneAt(text.substr(0, end), start);
    if (n == 0) break;
    start += n;
  }
  while (end > start) {
    const size_t n = spaceRuneBefore(text.substr(start, end - start), end - start);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

std::string_view trimASCIISpace(std::string_view text) {
  while (!text.empty() && isASCIISpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isASCIISpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string_view trimChars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

}  // namespace korb
