/*
 * Byte-level text routines: trimming, splitting, ASCII case mapping, hex output, integer parsing
 * and a check for control characters. Trimming, cutting and splitting return views into the
 * caller's buffer, which must outlive them, while case mapping and hex output build new strings.
 * trimSpace decodes characters through utf8At from both ends, and splitCSV relies on it for each
 * piece. The two match functions share one loop and differ only in the table they pass. Nothing
 * here keeps state between calls.
 */
#include "base/strings.h"

#include <charconv>

#include "base/utf8.h"

namespace korb {

namespace {

// The white space of Unicode beyond ASCII, as Go's unicode.IsSpace has it.
bool isNonASCIISpace(uint32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the Unicode white-space character that starts at `p`, or 0.
size_t spaceRuneAt(std::string_view s, size_t p) {
  if (isASCIISpace(s[p])) return 1;
  if (static_cast<unsigned char>(s[p]) < 0x80) return 0;
  const Utf8Char c = utf8At(s, p);
  // A malformed byte decodes to length 0 and so is no space: trimming stops at it and keeps it.
  return c.length && isNonASCIISpace(c.codePoint) ? c.length : 0;
}

// Length of the Unicode white-space character that ends just before `end`.
size_t spaceRuneBefore(std::string_view s, size_t end) {
  // Three bytes back is enough, as the highest space, U+3000, takes three in UTF-8. The length
  // must match exactly, so that the space really ends at `end`: in " a" the step back by two finds
  // a space of length 1, which is not 2, and nothing is trimmed.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceRuneAt(s, end - len) == len) return len;
  }
  return 0;
}

// A non-ASCII letter and the ASCII letter it becomes.
struct FoldRow {
  std::string_view from;
  char to;
};

// Kelvin sign and dotted capital I lower to ASCII letters.
constexpr FoldRow kLowerRows[] = {{"\xE2\x84\xAA", 'k'}, {"\xC4\xB0", 'i'}};
// Kelvin sign and long s fold to ASCII letters.
constexpr FoldRow kFoldRows[] = {{"\xE2\x84\xAA", 'k'}, {"\xC5\xBF", 's'}};

// The array reference lets N be deduced from the table. A row turns two or three bytes into one,
// so the output never outgrows the reserved size.
template <size_t N>
std::string lowerWith(std::string_view text, const FoldRow (&rows)[N]) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      continue;
    }
    const FoldRow* hit = nullptr;
    if (static_cast<unsigned char>(c) >= 0x80) {
      for (const FoldRow& row : rows) {
        // substr clamps at the end of the text, so a sequence cut short there compares unequal
        // instead of being read past the end.
        if (text.substr(i, row.from.size()) == row.from) hit = &row;
      }
    }
    if (hit) {
      out += hit->to;
      // The loop's own ++i steps over the last byte: the three-byte Kelvin sign adds 2 here and 1
      // there.
      i += hit->from.size() - 1;
    } else {
      out += c;
    }
  }
  return out;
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
    // The view begins at `start`, so looking back cannot reach into what the first loop removed.
    // For a text of spaces only, start has already met end and this loop does not run.
    const size_t n = spaceRuneBefore(text.substr(start, end - start), end - start);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

std::string_view trimASCIISpace(std::string_view text) {
  while (!text.empty() && isASCIISpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
  return text;
}

// `chars` is a set of single bytes, not a prefix or suffix; a multi-byte character in it would
// match byte by byte.
std::string_view trimChars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string hexText(const uint8_t* bytes, size_t n, std::string_view sep) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * (2 + sep.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    // High half first: 0xAB gives index 10, then 11, so "ab".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string_view cutBefore(std::string_view text, std::string_view sep) {
  const size_t i = text.find(sep);
  return i == std::string_view::npos ? text : text.substr(0, i);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<int64_t> parseDecimalInt(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. The second test is
  // needed because "+-5" would otherwise go on as "-5" and parse.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops quietly at the first non-digit, so "12x" is caught only by comparing `end`;
  // an overflow shows in `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string lowerForMatch(std::string_view text) { return lowerWith(text, kLowerRows); }

std::string foldForMatch(std::string_view text) { return lowerWith(text, kFoldRows); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    // Without a separator `at` is npos and substr takes the whole rest. After a final separator
    // the loop runs once more on an empty rest, so "a," gives "a" and "".
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> splitCSV(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(',');
    if (const std::string_view item = trimSpace(text.substr(0, at)); !item.empty()) out.push_back(item);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool isCleanOutsideText(std::string_view text, OutsideText kind) {
  if (kind == OutsideText::Name) return text.find('\0') == std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could count as below 0x20 and
    // UTF-8 text would be refused.
    const auto c = static_cast<unsigned char>(text[i]);
    if (kind == OutsideText::Lines && (c == '\n' || c == '\r' || c == '\t')) continue;
    if (c < 0x20 || c == 0x7f) return false;
    // C1 characters are 0xC2 followed by 0x80 to 0x9F. The upper bound matters: 0xC2 0xA0 is the
    // no-break space and passes.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

}  // namespace korb
