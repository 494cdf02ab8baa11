#include "core/links/link_helpers.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace korb {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64Codec {
  std::array<uint8_t, 256> map{};
  bool padded = true;
};

Base64Codec makeCodec(std::string_view alphabet, bool padded) {
  Base64Codec c;
  c.map.fill(0xff);
  for (size_t i = 0; i < alphabet.size(); ++i) c.map[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  c.padded = padded;
  return c;
}

const Base64Codec& stdCodec() {
  static const Base64Codec c = makeCodec(kStdAlphabet, true);
  return c;
}
const Base64Codec& urlCodec() {
  static const Base64Codec c = makeCodec(kURLAlphabet, true);
  return c;
}
const Base64Codec& rawStdCodec() {
  static const Base64Codec c = makeCodec(kStdAlphabet, false);
  return c;
}

Error corruptInput(size_t at) { return Error(strf("illegal base64 data at input byte %d", static_cast<int64_t>(at))); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// One group of up to four characters. Returns the position after the group
// and the count of bytes it yields; an error ends the decoding.
Status decodeQuantum(const Base64Codec& codec, std::string_view src, size_t& si, std::string& out) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  std::optional<Error> trailing;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return {};
      if (j == 1 || codec.padded) return fail(corruptInput(si - j));
      dlen = j;
      break;
    }
    const char in = src[si];
    ++si;
    const uint8_t v = codec.map[static_cast<uint8_t>(in)];
    if (v != 0xff) {
      dbuf[j] = v;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (!codec.padded || in != '=') return fail(corruptInput(si - 1));
    // Padding: only after two or three characters of a group.
    if (j < 2) return fail(corruptInput(si - 1));
    if (j == 2) {
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si == src.size()) return fail(corruptInput(src.size()));
      if (src[si] != '=') return fail(corruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && isLineBreak(src[si])) ++si;
    if (si < src.size()) trailing = corruptInput(si);
    dlen = j;
    break;
  }
  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  const char bytes[3] = {static_cast<char>((val >> 16) & 0xff), static_cast<char>((val >> 8) & 0xff),
                         static_cast<char>(val & 0xff)};
  out.append(bytes, dlen - 1);
  if (trailing) return fail(*trailing);
  return {};
}

Result<std::string> decodeWith(const Base64Codec& codec, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // Whole groups of four alphabet characters, the common case, go
    // straight through; anything else (padding, a line break, a bad
    // character, the end) takes the careful way.
    if (si + 4 <= src.size()) {
      const uint8_t a = codec.map[static_cast<uint8_t>(src[si])], b = codec.map[static_cast<uint8_t>(src[si + 1])],
                    c = codec.map[static_cast<uint8_t>(src[si + 2])], d = codec.map[static_cast<uint8_t>(src[si + 3])];
      if ((a | b | c | d) < 64) {
        const uint32_t val = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
        const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>((val >> 8) & 0xff),
                               static_cast<char>(val & 0xff)};
        out.append(bytes, 3);
        si += 4;
        continue;
      }
    }
    auto st = decodeQuantum(codec, src, si, out);
    if (!st) return fail(st.error());
  }
  return out;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  std::string padded(text);
  if (text.size() % 4 == 2) padded += "==";
  if (text.size() % 4 == 3) padded += "=";
  if (auto r = decodeWith(stdCodec(), padded)) return r;
  if (auto r = decodeWith(urlCodec(), padded)) return r;
  return decodeWith(rawStdCodec(), padded);
}

std::optional<int64_t> parseDecimalInt64(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so the smallest value fits too.
  int64_t acc = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (acc < kMin / 10 || (acc == kMin / 10 && d > -(kMin % 10))) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == kMin) return std::nullopt;
    return -acc;
  }
  return acc;
}

nlohmann::json jsonNumber(std::string_view text) {
  if (auto n = parseDecimalInt64(text)) return *n;
  return std::string(text);
}

std::string normalizeTrojanTransport(std::string_view text) {
  const std::string folded = lowerForMatch(trimSpace(text));
  if (folded.empty() || folded == "raw" || folded == "tcp") return "tcp";
  return std::string(text);
}

std::string schemeForLog(std::string_view link) {
  const size_t sep = link.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : link.substr(0, sep);
  if (scheme.size() > 20) {
    size_t cut = 20;
    // Back up to the first byte of the character the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(scheme[cut]) & 0xC0) == 0x80) --cut;
    scheme = scheme.substr(0, cut);
  }
  return std::string(scheme);
}

}  // namespace korb
