// How a text becomes a YAML scalar. A plain scalar is what readers resolve
// by its looks: "8443", "-1", "0x1F", ".inf", "True", "NO", "~", "2024-01-02"
// turn into numbers, booleans, null or dates in YAML 1.1 (PyYAML, the old Go
// readers) or 1.2 (ruamel, Go's yaml.v3). Such a text is double-quoted, and
// so is any text holding a character YAML gives a meaning, a character a
// reader refuses in its input, or white space it would fold.
#include <re2/re2.h>

#include <cstdint>

#include "base/strf.h"
#include "core/links/link_helpers.h"
#include "mihomo/yaml_writer.h"

namespace korb::mihomo {

namespace {

// Every plain form some reader resolves to a non-text: the union of the
// YAML 1.1 and 1.2 core resolvers and Go's number readers, deliberately
// wider than any one of them (a few texts that no reader would change get
// quoted too; that costs nothing).
const RE2& nonTextPattern() {
  static const RE2 re(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|=|<<"
      "|[-+]?(0[bB][01_]+|0[oO][0-7_]+|0[xX][0-9a-fA-F_]+|[0-9_]+)"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?\\.(inf|Inf|INF|nan|NaN|NAN)"
      "|[-+]?0[xX][0-9a-fA-F_]*\\.?[0-9a-fA-F_]*[pP][-+]?[0-9_]+"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt].*)?");
  return re;
}

// Characters that end, start or change a plain scalar somewhere in a block
// document; a text holding one is quoted wherever it stands.
bool isIndicator(unsigned char c) {
  switch (c) {
    case ':':
    case ' ':
    case '#':
    case '{':
    case '}':
    case '[':
    case ']':
    case '|':
    case '>':
    case '&':
    case '*':
    case '!':
    case '%':
    case '@':
    case '\'':
    case '"':
    case '\\':
    case ',':
    case '`':
      return true;
    default:
      return false;
  }
}

// The code point at `i` of valid UTF-8 text and its length.
uint32_t codePointAt(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return (uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return (uint32_t{c} & 0x0F) << 12 | (uint32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F);
  }
  len = 4;
  return (uint32_t{c} & 0x07) << 18 | (uint32_t{b(i + 1)} & 0x3F) << 12 | (uint32_t{b(i + 2)} & 0x3F) << 6 |
         (b(i + 3) & 0x3F);
}

// Code points a YAML 1.1 reader refuses anywhere in its input or reads as a
// line break (C0 and C1 controls, DEL, the byte-order mark, the Unicode line
// and paragraph separators, the two non-characters U+FFFE and U+FFFF).
bool mustEscape(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

bool plainIsSafe(std::string_view s) {
  if (s.empty()) return false;
  if (s == "-" || s == "?" || s.starts_with("---") || s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const uint32_t cp = codePointAt(s, i, len);
    if (mustEscape(cp) || (cp < 0x80 && isIndicator(static_cast<unsigned char>(cp)))) return false;
    i += len;
  }
  // Every form of the pattern starts with one of these; most texts do not.
  if (std::string_view("~nNyYtTfFoO=<-+._0123456789").find(s.front()) == std::string_view::npos) return true;
  return !RE2::FullMatch(s, nonTextPattern());
}

std::string doubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const uint32_t cp = codePointAt(s, i, len);
    if (cp == '"' || cp == '\\' || mustEscape(cp)) {
      appendBackslashEscape(out, cp, true);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string scalar(std::string_view text) {
  // Readers refuse malformed UTF-8 outright, which would cost the whole
  // file; a byte that does not decode becomes U+FFFD, as JSON writers do.
  const std::string valid = toValidUTF8(text);
  if (plainIsSafe(valid)) return valid;
  return doubleQuoted(valid);
}

}  // namespace

std::string yamlString(std::string_view text) { return scalar(text); }

// Keys follow the rule of values: a key "80" or "true" must stay a text
// key, and a backslash in a quoted key must be escaped like anywhere else.
std::string yamlKey(std::string_view key) { return scalar(key); }

}  // namespace korb::mihomo
