// The center's answer form as the relays read it: the payload handed on byte
// for byte, failures as texts, and the URLs an update document offers.
#include "subscriptions/center_envelope.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

// The payload is cut out of the received text, not parsed and written again, so the spacing and
// the key order survive. Keys match whatever their case ("Data"), and the last of two equal keys
// wins. Absent data, or a body of null, gives {}, while an explicit null stays null.
TEST(UnwrapCenterResponse, PayloadAsReceived) {
  struct Case {
    const char* body;
    const char* data;
  } cases[] = {
      {R"({"code":0,"data":{"b": 1,  "a":[1, "x"]}})", R"({"b": 1,  "a":[1, "x"]})"},
      {R"({"code":0,"message":"","data":null})", "null"},
      {R"({"code":0})", "{}"},
      {R"({"code":0,"data":"t\"e}xt","extra":{}})", R"("t\"e}xt")"},
      {R"( { "Data" : [ 1 , 2 ] , "code" : 0 } )", "[ 1 , 2 ]"},
      {R"({"data":1,"data":{"last":true},"code":0})", R"({"last":true})"},
      {R"({"code":0,"data":-1.5e3})", "-1.5e3"},
      {"null", "{}"},
  };
  for (const auto& c : cases) {
    auto got = unwrapCenterResponse(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(*got, c.data) << c.body;
  }
}

// A non-zero code fails with the center's message alone, even an empty one, so callers must test
// the result and not the text. A code that is no integer, a message that is no string, or text
// after the object counts as unreadable.
TEST(UnwrapCenterResponse, Failures) {
  struct Case {
    const char* body;
    const char* error;  // exact text, or the prefix when it ends in ": "
  } cases[] = {
      {R"({"code":3,"message":""})", ""},
      {R"({"code":1,"message":"设备未授权","data":{}})", "设备未授权"},
      {"<html>Bad gateway</html>", "解析中心响应失败: "},
      {R"({"code":"0","data":{}})", "解析中心响应失败: "},
      {R"({"code":0.5})", "解析中心响应失败: "},
      {R"({"code":0,"message":7})", "解析中心响应失败: "},
      {"[1]", "解析中心响应失败: "},
      {R"({"code":0} trailing)", "解析中心响应失败: "},
  };
  for (const auto& c : cases) {
    auto got = unwrapCenterResponse(c.body);
    ASSERT_FALSE(got) << c.body;
    std::string want = c.error;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(want)) << c.body << ": " << got.error().message();
      // The prefix alone would pass the check above; this one asks for the detail behind it.
      EXPECT_GT(got.error().message().size(), want.size()) << "the reading error follows";
    } else {
      EXPECT_EQ(got.error().message(), want) << c.body;
    }
  }
}

TEST(OfferedURLs, AnyStringAtAnyDepth) {
  const char* doc = R"({"version":"1.0.500","packages":[{"url":"https://dl.example/a.ipk"}],
                        "notes":{"mirror":["https://m.example/a.ipk"]}})";
  EXPECT_TRUE(jsonHoldsString(doc, "https://dl.example/a.ipk"));
  EXPECT_TRUE(jsonHoldsString(doc, "https://m.example/a.ipk"));
  // A document that is itself a string counts as well.
  EXPECT_TRUE(jsonHoldsString(R"("https://only.example/p.apk")", "https://only.example/p.apk"));
  // The comparison is exact, so one trailing space is enough to miss.
  EXPECT_FALSE(jsonHoldsString(doc, "https://dl.example/a.ipk "));
  EXPECT_FALSE(jsonHoldsString(doc, "url")) << "keys are no offers";
  // The text does contain the URL, but a document that does not parse offers nothing.
  EXPECT_FALSE(jsonHoldsString("not json https://dl.example/a.ipk", "https://dl.example/a.ipk"));
  EXPECT_FALSE(jsonHoldsString("", ""));
}

}  // namespace
}  // namespace korb
