/*
 * Pins the text helpers for trimming, character classes, hex, cutting, case folding, splitting and
 * control-character checks. Most tests are tables whose rows give one input and the result wanted
 * from each related helper, so that a difference between two rules is visible in a single row.
 * Many inputs are raw bytes, because several rules depend on whether a helper decodes UTF-8 or
 * looks at single bytes.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

// The two white-space rules side by side: rows where they differ show which
// callers would change if one replaced the other.
TEST(Trim, UnicodeAndASCIIRules) {
  // U+00A0 is written C2 A0 in UTF-8, and trimSpace removes only that whole sequence. The single
  // byte A0 stays, so trimming must go by decoded characters and not by byte values.
  struct Case {
    std::string in;
    std::string unicode;  // trimSpace
    std::string ascii;    // trimASCIISpace
  } cases[] = {
      {" \t\r\n x \v\f", "x", "x"},
      {"   ", "", ""},
      {"", "", ""},
      {"a b", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},  // NBSP and ideographic space
      {"\xC2\x85x\xE2\x80\xA8", "x", "\xC2\x85x\xE2\x80\xA8"},  // NEL and line separator
      {"x\xE2\x80\x8A", "x", "x\xE2\x80\x8A"},                  // hair space, last of U+2000..U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not white space
      {"\xC2", "\xC2", "\xC2"},                                 // a cut-off sequence stays
      {"\xA0x", "\xA0x", "\xA0x"},                              // a lone continuation byte stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(trimASCIISpace(c.in), c.ascii) << c.in;
  }
}

// The neighbours of each range are where a hand-written class goes wrong.
TEST(CharClasses, ASCIIRangesOnly) {
  // The string_view leaves out the literal's closing NUL, which a loop over the literal itself
  // would also visit.
  for (char c : std::string_view("azAZ")) EXPECT_TRUE(isASCIILetter(c)) << c;
  // '@' and '[' flank A-Z, '`' and '{' flank a-z. C3 A9 is a letter in UTF-8, yet neither of its
  // bytes may count as one.
  for (char c : std::string_view("@[`{09\xC3\xA9")) EXPECT_FALSE(isASCIILetter(c)) << c;
  for (char c : std::string_view("09afAF")) EXPECT_TRUE(isHexDigit(c)) << c;
  for (char c : std::string_view("/:@G`g")) EXPECT_FALSE(isHexDigit(c)) << c;
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(isASCIISpace(c)) << int(c);
  // 08 and 0E sit just outside the range 09 to 0D. The message prints numbers because these bytes
  // have no readable form.
  for (char c : std::string_view("\x08\x0e\x1f\xA0")) EXPECT_FALSE(isASCIISpace(c)) << int(c);
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
  EXPECT_EQ(hexValue('/'), -1);
}

TEST(HexText, DigitsAndSeparators) {
  // 00 and 09 show that each byte keeps its leading zero; without it the text could not be split
  // back into bytes.
  const uint8_t mac[] = {0x00, 0x1a, 0xff, 0x09, 0xa0, 0x5b};
  EXPECT_EQ(hexText(mac, sizeof mac, ":"), "00:1a:ff:09:a0:5b");
  EXPECT_EQ(hexText(mac, 2), "001a");
  EXPECT_EQ(hexText(mac, 0, ":"), "");
  EXPECT_EQ(hexText(mac, 1, ":"), "00");
}

// Text without the separator comes back whole, so the result does not tell whether a cut was made:
// "abc" and "abc#x" both give "abc".
TEST(CutBefore, FirstSeparatorOnly) {
  EXPECT_EQ(cutBefore("a#b#c", "#"), "a");
  EXPECT_EQ(cutBefore("abc", "#"), "abc");
  EXPECT_EQ(cutBefore("#abc", "#"), "");
  EXPECT_EQ(cutBefore("h/?x=1/?y", "/?"), "h");
  EXPECT_EQ(cutBefore("", "#"), "");
}

// The second argument is a set of characters, not a prefix. For "'geo'" in double quotes, both
// kinds of quote go from each end in turn; trimming stops at the first character outside the set,
// so inner brackets stay.
TEST(Trim, Chars) {
  EXPECT_EQ(trimChars("[[::1]]", "[]"), "::1");
  EXPECT_EQ(trimChars("\"'geo'\"", "\"'[]"), "geo");
  EXPECT_EQ(trimChars("[]", "[]"), "");
  EXPECT_EQ(trimChars("a[b]c", "[]"), "a[b]c");
}

// The three lower-casing rules side by side; rows where they differ are the
// reason there are three.
TEST(CaseFolding, LowerMatchAndFoldRules) {
  // Folding can change the length: the Kelvin sign is three bytes, E2 84 AA, and becomes the one
  // byte k. Offsets found in a lowered or folded text therefore do not carry over to the input.
  struct Case {
    std::string in;
    std::string ascii;  // asciiLower
    std::string lower;  // lowerForMatch
    std::string fold;   // foldForMatch
  } cases[] = {
      {"VLESS://X", "vless://x", "vless://x", "vless://x"},
      {"", "", "", ""},
      {"\xE2\x84\xAAR", "\xE2\x84\xAAr", "kr", "kr"},                 // Kelvin sign
      {"M\xC4\xB0HOMO", "m\xC4\xB0homo", "mihomo", "m\xC4\xB0homo"},  // dotted capital I lowers only
      {"RU\xC5\xBF\xC5\xBFIA", "ru\xC5\xBF\xC5\xBFia", "ru\xC5\xBF\xC5\xBFia", "russia"},  // long s folds only
      {"\xC3\x84\xE4\xB8\xAD", "\xC3\x84\xE4\xB8\xAD", "\xC3\x84\xE4\xB8\xAD",
       "\xC3\x84\xE4\xB8\xAD"},                          // other letters stay
      {"\xE2\x84", "\xE2\x84", "\xE2\x84", "\xE2\x84"},  // a cut-off sequence stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.in), c.ascii) << c.in;
    EXPECT_EQ(lowerForMatch(c.in), c.lower) << c.in;
    EXPECT_EQ(foldForMatch(c.in), c.fold) << c.in;
  }
}

// '[' is 5B and '{' is 7B, 20 hex apart just like a letter and its other case. The second bytes of
// the last row, 84 and A4, have the same distance. A fold that sets that bit without first
// checking for a letter would wrongly match both rows.
TEST(CaseFolding, EqualFoldASCII) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"TRUE", "true", true},
      {"", "", true},
      {"true", "tru", false},
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFoldASCII(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Split, PiecesAsWrittenAndCommaLists) {
  using Pieces = std::vector<std::string_view>;
  // splitOn gives one piece more than there are separators, even for empty input, while splitCSV
  // trims each piece by the Unicode rule and drops the empty ones. The row with c and U+3000 has
  // four commas: five pieces from the first, three from the second.
  struct Case {
    std::string in;
    Pieces on;   // splitOn(in, ',')
    Pieces csv;  // splitCSV(in)
  } cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a,b", {"a", "b"}, {"a", "b"}},
      {" a , b ", {" a ", " b "}, {"a", "b"}},
      {"a,,b", {"a", "", "b"}, {"a", "b"}},
      {",", {"", ""}, {}},
      {"a,", {"a", ""}, {"a"}},
      {" , \t,", {" ", " \t", ""}, {}},
      {" , ", {" ", " "}, {}},
      {" a, b ,,c\u3000,", {" a", " b ", "", "c\u3000", ""}, {"a", "b", "c"}},
      {"\xE3\x80\x80h2\xC2\xA0,h3", {"\xE3\x80\x80h2\xC2\xA0", "h3"}, {"h2", "h3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitOn(c.in, ','), c.on) << c.in;
    EXPECT_EQ(splitCSV(c.in), c.csv) << c.in;
  }
  EXPECT_EQ(splitOn("a:b", ':'), (Pieces{"a", "b"}));
}

TEST(OutsideText, WhatEachKindMayHold) {
  using std::string_literals::operator""s;
  // Value refuses control characters, Lines lets tab, line feed and carriage return through, and
  // Name refuses only NUL. The s suffix keeps the bytes after a NUL, which a plain literal would
  // lose on its way into std::string. Some literals are split because a hex escape would otherwise
  // swallow the digits or letters after it.
  struct Case {
    std::string what, text;
    bool value, lines, name;
  } cases[] = {
      {"plain text", "https://h/sub?a=b 名", true, true, true},
      {"empty", "", true, true, true},
      {"a NUL", "http://host/sub\0.shown"s, false, false, false},
      {"a NUL at the end", "pw\0"s, false, false, false},
      {"an escape", "pw\x1b[31m", false, false, true},
      {"DEL", "pw\x7f", false, false, true},
      {"a line break", "a\nb", false, true, true},
      {"a carriage return and a tab", "a\r\n\tb", false, true, true},
      {"a form feed", "a\fb", false, false, true},
      {"C1 CSI in UTF-8",
       "a\xc2\x9b"
       "31m",
       false, false, true},
      {"U+00A0 is no control",
       "a\xc2\xa0"
       "b",
       true, true, true},
      {"a lone C2 at the end", "a\xc2", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCleanOutsideText(c.text, OutsideText::Value), c.value) << c.what;
    EXPECT_EQ(isCleanOutsideText(c.text, OutsideText::Lines), c.lines) << c.what;
    EXPECT_EQ(isCleanOutsideText(c.text, OutsideText::Name), c.name) << c.what;
  }
}

}  // namespace
}  // namespace korb
