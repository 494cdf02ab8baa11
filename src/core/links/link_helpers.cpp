/*
 * Reads the loosely written values found in links. Both base64 entry points share one decoder and
 * differ only in how many characters they count for the padding. jsonNumber relies on
 * parseDecimalInt64 and falls back to text when that finds no number, so an unusual value is
 * passed on instead of lost.
 */
#include "core/links/link_helpers.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/strings.h"

namespace korb {

namespace {

// The padding completes the last group of four: 6 characters leave 2 over and need two "=", 7
// leave 3 and need one. A remainder of 1 cannot be completed, so none is added.
Result<std::string> decodeAnyAlphabet(std::string_view text, size_t characters) {
  const size_t padding = characters % 4 == 2 ? 2 : characters % 4 == 3 ? 1 : 0;
  if (auto r = base64DecodeForm(text, Base64Form::Standard, true, padding)) return r;
  if (auto r = base64DecodeForm(text, Base64Form::URL, true, padding)) return r;
  return base64DecodeForm(text, Base64Form::RawStandard, true, padding);
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) { return decodeAnyAlphabet(text, text.size()); }

Result<std::string> base64DecodeWrapped(std::string_view text) {
  const auto breaks =
      static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }));
  return decodeAnyAlphabet(text, text.size() - breaks);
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
    // The test runs before the multiplication because signed overflow is undefined. kMin / 10 is
    // -922337203685477580 and the last digit may be at most 8, so 9223372036854775808 gets through
    // here and is refused below unless it has a minus sign.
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
