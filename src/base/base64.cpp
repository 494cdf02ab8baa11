/*
 * Turns bytes into base64 text and back. Encoding takes three bytes at a time to four characters,
 * then the one or two left over. Decoding moves one position through the text: groups of four
 * plain alphabet characters are decoded in place, and anything else goes to a slower step for
 * padding, line breaks, errors and the end. Both paths append to the same output and advance the
 * same position, so they can alternate freely. A failed decode returns only the error, not the
 * bytes read before it.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/strf.h"

namespace korb {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(Base64Form f) { return f == Base64Form::URL || f == Base64Form::RawURL; }
bool isPadded(Base64Form f) { return f == Base64Form::Standard || f == Base64Form::URL; }

// The value of each byte in an alphabet; 0xff for a byte outside it.
using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable decodeTable(std::string_view alphabet) {
  DecodeTable t{};
  // The mark for a foreign byte has its two top bits set, which the test for a whole group relies
  // on.
  for (auto& v : t) v = 0xff;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = decodeTable(kStandard);
constexpr DecodeTable kURLTable = decodeTable(kURL);

Error corruptInput(size_t at) { return Error(strf("illegal base64 data at input byte %d", static_cast<int64_t>(at))); }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

struct Decoder {
  const DecodeTable& table;
  bool padded;
  bool skipLineBreaks;
  std::string_view src;
  // "=" characters read after src, as if they ended it: a padding completed
  // without copying a text that may be megabytes long.
  size_t pad = 0;
  std::string out;

  size_t size() const { return src.size() + pad; }
  char at(size_t i) const { return i < src.size() ? src[i] : '='; }

  void skipBreaksAt(size_t& si) const {
    while (skipLineBreaks && si < size() && isLineBreak(at(si))) ++si;
  }

  // One group of up to four characters from si on, padding and line breaks
  // included; an error ends the decoding.
  Status quantum(size_t& si) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    std::optional<Error> trailing;
    for (size_t j = 0; j < 4; ++j) {
      // The text may end before a group starts or, without padding, after two or three characters;
      // one character alone holds six bits, too few for a byte.
      if (si == size()) {
        if (j == 0) return {};
        if (j == 1 || padded) return fail(corruptInput(si - j));
        dlen = j;
        break;
      }
      const char in = at(si);
      ++si;
      const uint8_t v = table[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (skipLineBreaks && isLineBreak(in)) {
        // A line break takes no place in the group. At j = 0 this wraps round, and the loop's ++j
        // brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return fail(corruptInput(si - 1));
      // Padding: only after two or three characters of a group.
      if (j < 2) return fail(corruptInput(si - 1));
      // After two characters a second "=" must follow, with skipped line breaks allowed between;
      // after three, this one is enough.
      if (j == 2) {
        skipBreaksAt(si);
        if (si == size()) return fail(corruptInput(size()));
        if (at(si) != '=') return fail(corruptInput(si - 1));
        ++si;
      }
      skipBreaksAt(si);
      // Kept rather than returned, so the group's own bytes are still appended before the error
      // ends the decoding.
      if (si < size()) trailing = corruptInput(si);
      dlen = j;
      break;
    }
    const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    const char bytes[3] = {static_cast<char>((val >> 16) & 0xff), static_cast<char>((val >> 8) & 0xff),
                           static_cast<char>(val & 0xff)};
    // Two characters give one byte, three give two, four give three. For "TQ==" the values 19 and
    // 16 make 0x4D0000, and with dlen 2 only 0x4D, "M", is kept.
    out.append(bytes, dlen - 1);
    if (trailing) return fail(*trailing);
    return {};
  }

  Status run() {
    out.reserve(size() / 4 * 3 + 3);
    size_t si = 0;
    while (si < size()) {
      // Whole groups of four alphabet characters, the common case, go
      // straight through; anything else (padding, a line break, a bad
      // character, the end) takes the careful way.
      if (si + 4 <= size()) {
        const uint8_t a = table[static_cast<uint8_t>(at(si))], b = table[static_cast<uint8_t>(at(si + 1))],
                      c = table[static_cast<uint8_t>(at(si + 2))], d = table[static_cast<uint8_t>(at(si + 3))];
        // Alphabet values use the low six bits, so the OR stays below 64 only when all four
        // characters are valid.
        if ((a | b | c | d) < 64) {
          const uint32_t val = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
          const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>((val >> 8) & 0xff),
                                 static_cast<char>(val & 0xff)};
          out.append(bytes, 3);
          si += 4;
          continue;
        }
      }
      if (auto st = quantum(si); !st) return st;
    }
    return {};
  }
};

}  // namespace

std::string base64Encode(std::string_view data, Base64Form form) {
  const std::string_view alphabet = isURL(form) ? kURL : kStandard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended over its neighbours where
    // char is signed.
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits: "M" gives "TQ", then "==" in the padded forms.
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (isPadded(form)) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

Result<std::string> base64DecodeForm(std::string_view text, Base64Form form, bool skipLineBreaks, size_t padding) {
  Decoder d{isURL(form) ? kURLTable : kStandardTable, isPadded(form), skipLineBreaks, text, padding, {}};
  if (auto st = d.run(); !st) return fail(st.error());
  return std::move(d.out);
}

std::optional<std::string> base64DecodeStrict(std::string_view text, Base64Form form) {
  auto r = base64DecodeForm(text, form, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace korb
