/*
 * Pins the base64 encoder and the strict decoder to fixed texts in four forms: either alphabet,
 * with or without padding. Encoding is compared by exact output, decoding by a table in which a
 * text of another form must give no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(Base64, EncodesInEachForm) {
  // The first two sextets of fb ff are 62 and 63, the only values where the alphabets differ: +
  // and / against - and _. Four bytes leave one over a group of three, hence the two = signs.
  const std::string bytes = "\xfb\xff\x01x";
  EXPECT_EQ(base64Encode(bytes), "+/8BeA==");
  EXPECT_EQ(base64Encode(bytes, Base64Form::RawStandard), "+/8BeA");
  EXPECT_EQ(base64Encode(bytes, Base64Form::URL), "-_8BeA==");
  EXPECT_EQ(base64Encode(bytes, Base64Form::RawURL), "-_8BeA");
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
}

TEST(Base64, StrictDecodingTakesOnlyItsOwnForm) {
  struct Case {
    std::string text;
    Base64Form form;
    // nullopt means refused, which keeps it apart from the empty string that empty input decodes
    // to.
    std::optional<std::string> want;
  } cases[] = {
      {"+/8BeA==", Base64Form::Standard, std::string("\xfb\xff\x01x")},
      {"-_8BeA", Base64Form::RawURL, std::string("\xfb\xff\x01x")},
      {"", Base64Form::Standard, std::string()},
      {"+/8BeA", Base64Form::Standard, std::nullopt},  // padding missing
      {"-_8BeA==", Base64Form::RawURL, std::nullopt},  // padding where there is none
      {"+/8BeA", Base64Form::RawURL, std::nullopt},    // the other alphabet
      {"-_8BeA==", Base64Form::Standard, std::nullopt},
      {"YW\nI=", Base64Form::Standard, std::nullopt},    // line breaks are not skipped
      {"YWJjZ", Base64Form::RawStandard, std::nullopt},  // a lone sixth of a byte
      {"Y===", Base64Form::Standard, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64DecodeStrict(c.text, c.form), c.want);
  }
}

}  // namespace
}  // namespace korb
