/*
 * Pins the text strf makes for Go-style verbs and the way errorf links errors. A table compares
 * finished strings with the wanted text, including the marks left for a mismatched or missing
 * argument. The second test wraps one error in another and reads message, detail and cause back
 * from the outer one.
 */
#include "base/strf.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace korb {
namespace {

// The two %.1f rows show rounding of the stored binary value: 2.25 is an exact tie and goes to the
// even digit, 2.2, while 1.05 is stored slightly above its decimal value and gives 1.1.
TEST(Strf, GoVerbs) {
  std::vector<std::string> list{"a", "b"};
  std::set<std::string> set{"y", "x"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {strf("%s=%d", "a", 5), "a=5"},
      {strf("%v %v %v", 1, true, std::string("x")), "1 true x"},
      {strf("%t", false), "false"},
      {strf("%x", 255), "ff"},
      {strf("%x", std::string("ab")), "6162"},
      {strf("%.1f", 2.25), "2.2"},
      {strf("%.1f", 1.05), "1.1"},
      // Shortest digits; exponent form below 1e-4 and from one million on.
      {strf("%v %v %v", 443.0, 0.25, -0.0), "443 0.25 -0"},
      {strf("%v %v %v", 123456.0, 1e6, 12345678.0), "123456 1e+06 1.2345678e+07"},
      {strf("%v %v %g", 0.0001, 0.00001, 1.5e300), "0.0001 1e-05 1.5e+300"},
      {strf("%v", list), "[a b]"},
      {strf("%v", std::vector<int>{}), "[]"},
      {strf("%v", set), "map[x:true y:true]"},
      {strf("100%%"), "100%"},
      {strf("%d", "x"), "%!d(string=x)"},
      {strf("%s"), "%!s(MISSING)"},
      {strf("%5d|%-3s|%03d", 42, "a", 7), "   42|a  |007"},
      {strf("%q", std::string("a\"b")), "\"a\\\"b\""},
      // Control bytes in lower-case hex; other UTF-8 stays as written.
      {strf("%q", std::string("t\tn\n\x01\x7f\\中")), "\"t\\tn\\n\\x01\\x7f\\\\中\""},
      {strf("%v", Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, WrapKeepsCauseAndDetail) {
  struct Missing {
    std::string engine;
  };
  Error inner = Error("xray 未安装").withDetail(Missing{"xray"});
  Error outer = errorf("启动 %s 失败: %w", "Xray", inner);
  EXPECT_EQ(outer.message(), "启动 Xray 失败: xray 未安装");
  // The detail was attached to the inner error alone, so find has to follow the cause chain to
  // reach it.
  ASSERT_NE(outer.find<Missing>(), nullptr);
  EXPECT_EQ(outer.find<Missing>()->engine, "xray");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "xray 未安装");
  // %v formats the text but does not wrap
  EXPECT_EQ(errorf("x: %v", inner).cause(), nullptr);
}

}  // namespace
}  // namespace korb
