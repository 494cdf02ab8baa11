#include "base/strings.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

// The two white-space rules side by side: rows where they differ show which
// callers would change if one replaced the other.
TEST(Trim, UnicodeAndASCIIRules) {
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

TEST(Trim, Chars) {
  EXPECT_EQ(trimChars("[[::1]]", "[]"), "::1");
  EXPECT_EQ(trimChars("\"'geo'\"", "\"'[]"), "geo");
  EXPECT_EQ(trimChars("[]", "[]"), "");
  EXPECT_EQ(trimChars("a[b]c", "[]"), "a[b]c");
}

}  // namespace
}  // namespace korb
