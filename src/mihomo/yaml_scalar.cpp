// How a text becomes a YAML scalar. A plain scalar is what readers resolve
// by its looks: "8443", "-1", "0x1F", ".inf", "True", "NO", "~", "2024-01-02"
// turn into numbers, booleans, null or dates in YAML 1.1 (PyYAML, the old Go
// readers) or 1.2 (ruamel, Go's yaml.v3). Such a text is double-quoted, and
// so is any text holding a character YAML gives a meaning, a character a
// reader refuses in its input, or white space it would fold.
#include <re2/re2.h>

#include <array>
#include <cstdint>

#include "base/strf.h"
#include "base/strings.h"
#include "base/utf8.h"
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
constexpr bool isIndicator(unsigned char c) {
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

// The character at i of a text already made valid UTF-8.
Utf8Char charAt(std::string_view s, size_t i) {
  const Utf8Char c = utf8At(s, i);
  return c.length ? c : Utf8Char{0xFFFD, 1};
}

// Code points a YAML 1.1 reader refuses anywhere in its input or reads as a
// line break (C0 and C1 controls, DEL, the byte-order mark, the Unicode line
// and paragraph separators, the two non-characters U+FFFE and U+FFFF).
constexpr bool mustEscape(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

bool plainIsSafe(std::string_view s) {
  if (s.empty()) return false;
  if (s == "-" || s == "?" || s.starts_with("---") || s.starts_with("...")) return false;
  // Per ASCII byte: whether it keeps a text from standing plain.
  static constexpr auto kUnsafe = [] {
    std::array<bool, 128> t{};
    for (unsigned c = 0; c < 128; ++c) t[c] = mustEscape(c) || isIndicator(static_cast<unsigned char>(c));
    return t;
  }();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kUnsafe[c]) return false;
      ++i;
      continue;
    }
    const Utf8Char ch = charAt(s, i);
    if (mustEscape(ch.codePoint)) return false;
    i += ch.length;
  }
  // The pattern's forms that start with a letter, "~", "=" or "<" are these
  // words (none longer than five bytes); the others start with a digit, a
  // sign, "." or "_". Most texts are settled without the pattern.
  const char first = s.front();
  if (isASCIILetter(first) || first == '~' || first == '=' || first == '<') {
    if (s.size() > 5) return true;
    static constexpr std::string_view kWords[] = {
        "~",    "null", "Null", "NULL",  "y",     "Y",     "yes", "Yes", "YES", "n",   "N",   "no",  "No", "NO",
        "true", "True", "TRUE", "false", "False", "FALSE", "on",  "On",  "ON",  "off", "Off", "OFF", "=",  "<<"};
    for (std::string_view w : kWords) {
      if (s == w) return false;
    }
    return true;
  }
  if (std::string_view("-+._0123456789").find(first) == std::string_view::npos) return true;
  return !RE2::FullMatch(s, nonTextPattern());
}

std::string doubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t run = 0;  // plain bytes go out in runs
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = charAt(s, i);
    const uint32_t cp = ch.codePoint;
    if (cp == '"' || cp == '\\' || mustEscape(cp)) {
      out.append(s.substr(run, i - run));
      appendBackslashEscape(out, cp, true);
      run = i + ch.length;
    }
    i += ch.length;
  }
  out.append(s.substr(run));
  out += '"';
  return out;
}

std::string scalar(std::string_view text) {
  // Readers refuse malformed UTF-8 outright, which would cost the whole
  // file; a byte that does not decode becomes U+FFFD, as JSON writers do.
  if (!isValidUTF8(text)) {
    const std::string valid = toValidUTF8(text);
    return plainIsSafe(valid) ? valid : doubleQuoted(valid);
  }
  return plainIsSafe(text) ? std::string(text) : doubleQuoted(text);
}

}  // namespace

std::string yamlString(std::string_view text) { return scalar(text); }

// Keys follow the rule of values: a key "80" or "true" must stay a text
// key, and a backslash in a quoted key must be escaped like anywhere else.
std::string yamlKey(std::string_view key) { return scalar(key); }

}  // namespace korb::mihomo
