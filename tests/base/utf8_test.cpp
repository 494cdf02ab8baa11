// The one UTF-8 decoder: where well-formed sequences begin and end, and how
// a text is checked and repaired with it.
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(Utf8At, WellFormedSequencesAndTheirEdges) {
  struct Case {
    std::string text;
    size_t at;
    uint32_t codePoint;
    size_t length;  // 0: none begins there
  } cases[] = {
      {"A", 0, 0x41, 1},
      {"\xC2\x80", 0, 0x80, 2},
      {"\xC1\xBF", 0, 0, 0},  // overlong
      {"\xC2", 0, 0, 0},      // cut short
      {"\xC2\x41", 0, 0, 0},  // not a continuation byte
      {"\x80", 0, 0, 0},      // a continuation byte on its own
      {"\xE0\xA0\x80", 0, 0x800, 3},
      {"\xE0\x9F\xBF", 0, 0, 0},  // overlong
      {"\xED\x9F\xBF", 0, 0xD7FF, 3},
      {"\xED\xA0\x80", 0, 0, 0},  // a surrogate half
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4},
      {"\xF0\x8F\xBF\xBF", 0, 0, 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 0},
      {"a中", 1, 0x4E2D, 3},
      {"a\xE4\xB8", 1, 0, 0},  // cut short by the end of the text
  };
  for (const auto& c : cases) {
    const Utf8Char got = utf8At(c.text, c.at);
    EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(c.text);
    if (c.length) {
      EXPECT_EQ(got.codePoint, c.codePoint) << ::testing::PrintToString(c.text);
    }
  }
}

TEST(ValidUTF8, EachByteThatBeginsNoSequenceBecomesOneReplacement) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string text, repaired;
  } cases[] = {
      {"a\xff"
       "b",
       "a" + bad + "b"},
      {"\xE4\xB8", bad + bad},
      {"\xED\xA0\x80", bad + bad + bad},  // a surrogate half
      {"中国", "中国"},
      // Past a run of plain bytes that is read eight at a time.
      {std::string(19, 'a') + "\xC0", std::string(19, 'a') + bad},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUTF8(c.text), c.repaired) << ::testing::PrintToString(c.text);
    EXPECT_EQ(isValidUTF8(c.text), c.text == c.repaired) << ::testing::PrintToString(c.text);
  }
}

// Length limits on names count characters, not bytes: 100 Chinese
// characters are 300 bytes.
TEST(Utf8CodePoints, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {{"", 0}, {"vps-1", 5}, {"订阅", 2}, {"é🚀x", 3}};
  for (const auto& c : cases) EXPECT_EQ(utf8CodePoints(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace korb
