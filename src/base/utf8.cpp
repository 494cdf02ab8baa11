#include "base/utf8.h"

#include <cstring>

namespace korb {

namespace {

// The length of the run of ASCII bytes at i, eight bytes at a time.
size_t asciiRunAt(std::string_view text, size_t i) {
  const size_t start = i;
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i - start;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i += asciiRunAt(text, i);
      continue;
    }
    const size_t len = utf8At(text, i).length;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Valid bytes go out in runs; only a byte that begins no valid sequence
  // ends one.
  size_t run = 0, i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i += asciiRunAt(text, i);
    } else if (size_t len = utf8At(text, i).length) {
      i += len;
    } else {
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = ++i;
    }
  }
  out.append(text.substr(run));
  return out;
}

size_t utf8CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace korb
