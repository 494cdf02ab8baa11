#include "core/links/link_helpers.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(Base64Decode, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // decoded bytes, or the error text
  } cases[] = {
      {"YWJj", true, "abc"},
      {"YWI", true, "ab"},  // one "=" added by length
      {"YQ", true, "a"},    // "==" added
      {"YWJjZA", true, "abcd"},
      {"YWI=", true, "ab"},
      {"Pz8_", true, "???"},  // only the URL-safe alphabet reads "_"
      {"Pz8-Pw", true, "?\?>?"},
      {"YW\nJj", true, "abc"},  // line breaks are skipped
      // ...but padding is decided on the length with them
      {"YW\r\nJj", false, "illegal base64 data at input byte 6"},
      {"YR==", true, "a"},  // leftover bits need not be zero
      {"", true, ""},
      {"YWJjZ", false, "illegal base64 data at input byte 4"},  // 5 characters never decode
      {"abcde", false, "illegal base64 data at input byte 4"},
      {"YW=j", false, "illegal base64 data at input byte 2"},
      {"YWJj YWJj", false, "illegal base64 data at input byte 4"},
      {"Y===", false, "illegal base64 data at input byte 1"},
      {"Pz8_Pz8+", false, "illegal base64 data at input byte 3"},  // mixed alphabets
      {"\xff\xfe", false, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.in;
  }
}

TEST(JsonNumber, Cases) {
  struct Case {
    std::string in;
    nlohmann::json want;
  } cases[] = {
      {"443", 443},
      {"0443", 443},
      {"+443", 443},
      {"-1", -1},
      {" 443", " 443"},
      {"443/", "443/"},
      {"4.5", "4.5"},
      {"", ""},
      {"+", "+"},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    auto got = jsonNumber(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.is_string(), c.want.is_string()) << c.in;
  }
}

TEST(NormalizeTrojanTransport, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "tcp"}, {"RAW", "tcp"}, {" tcp ", "tcp"}, {"ws", "ws"}, {" ws", " ws"}, {"GRPC", "GRPC"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeTrojanTransport(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korb
