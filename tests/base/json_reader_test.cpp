// The reader every outside document goes through: it accepts what the JSON
// library accepts with the same values, nesting past the bound is refused
// wherever it hides, members nobody keeps never appear, and the error texts
// and details are what callers tell apart.
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_fields.h"

namespace korb {
namespace {

using jsonf::Json;

// Repeats the opening text, puts the inner text in the middle, then repeats the closing text as
// often: nested(2, "[", "", "]") gives "[[]]". The count is of repeats, not of JSON levels, so an
// opening text such as [{"k": adds two levels each time.
std::string nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonReader, GivesWhatTheLibraryParsesForOrdinaryDocuments) {
  const char* docs[] = {
      "null",
      "  true ",
      "-12",
      "18446744073709551615",
      "1.5e3",
      R"("a\u00e9\ud83d\ude00")",
      "[]",
      "{}",
      R"({"a":1,"a":2,"b":[1,{"c":null}],"中":"文"})",
      R"([[1,2],[3,[4,[5]]],{"k":{"k":{"k":[]}}}])",
  };
  for (const char* text : docs) {
    auto doc = jsonf::readText(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().message();
    EXPECT_EQ(*doc, Json::parse(text)) << text;
  }
}

// The mixed case opens an array and an object per repeat, so (bound + 1) / 2 + 1 repeats pass the
// bound whether it is odd or even: a bound of 9 or 10 gives 6 repeats, 12 levels. In the skipped
// member the arrays alone only reach the bound; the object around them adds the level that is too
// many.
TEST(JsonReader, RefusesNestingPastTheBoundWhereverItIs) {
  const int bound = jsonf::kMaxDepth;
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the bound", nested(bound, "[", "", "]"), true},
      {"arrays past the bound", nested(bound + 1, "[", "", "]"), false},
      {"objects past the bound", nested(bound + 1, R"({"k":)", "1", "}"), false},
      {"mixed past the bound", nested((bound + 1) / 2 + 1, R"([{"k":)", "1", "}]"), false},
      {"past the bound, never closed", std::string(8 << 20, '['), false},
      {"past the bound inside a member nobody keeps", R"({"skip":)" + nested(bound, "[", "", "]") + "}", false},
      {"past the bound after a whole value", "{} " + nested(bound + 1, "[", "", "]"), false},
  };
  jsonf::ReadOptions keepNone;
  // Refuses every member, so the cases also show that nesting is counted in text that is parsed
  // but not built.
  keepNone.keep = [](int, std::string_view) { return false; };
  for (const auto& c : cases) {
    auto doc = jsonf::readText(c.text, keepNone);
    EXPECT_EQ(doc.has_value(), c.ok) << c.name;
    // An accepted document has no error to look at. For the text after a whole value only the
    // refusal is checked, not which of the two faults, trailing text or depth, is reported.
    if (doc || c.name.find("after a whole value") != std::string::npos) continue;
    EXPECT_EQ(doc.error().message(), "exceeded max depth") << c.name;
    EXPECT_TRUE(doc.error().find<jsonf::TooDeep>()) << c.name;
  }
  // What follows a whole value is not read at all when the caller says so.
  jsonf::ReadOptions first;
  first.wholeText = false;
  EXPECT_TRUE(jsonf::readText("{} " + nested(bound + 1, "[", "", "]"), first));

  // A caller may ask for less, never for more.
  jsonf::ReadOptions flat;
  // Objects and arrays both count towards the bound: {"a":[1]} reaches level 2 and is read,
  // {"a":[[1]]} reaches level 3 and is refused.
  flat.maxDepth = 2;
  EXPECT_TRUE(jsonf::readText(R"({"a":[1]})", flat));
  EXPECT_FALSE(jsonf::readText(R"({"a":[[1]]})", flat));
  jsonf::ReadOptions more;
  more.maxDepth = 1000;
  EXPECT_FALSE(jsonf::readText(nested(bound + 1, "[", "", "]"), more));

  // The whole-document parse of the service's files keeps its prefix.
  auto config = jsonf::parse(nested(bound + 1, "[", "", "]"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "invalid JSON: exceeded max depth");
  // The added prefix must not cost the error its detail: callers find TooDeep by type, not by
  // comparing the message.
  EXPECT_TRUE(config.error().find<jsonf::TooDeep>());
}

TEST(JsonReader, BuildsOnlyTheMembersKept) {
  jsonf::ReadOptions o;
  // The depth handed to keep counts arrays as well as objects. Members of the outer object are at
  // depth 1, the array under "list" is level 2, and members of the objects in it are at depth 3.
  // So "big" and "after" go at depth 1, "blob" and "n" at depth 3.
  o.keep = [](int depth, std::string_view key) {
    if (depth == 1) return key == "list";
    if (depth == 3) return key == "name";
    return true;
  };
  const std::string text =
      R"({"big":[[1,2],{"x":[3]}],"list":[{"name":"a","blob":{"y":[1,2,3]}},{"name":"b","n":5},null,7],)"
      R"("after":"z"})";
  auto doc = jsonf::readText(text, o);
  ASSERT_TRUE(doc) << doc.error().message();
  // The elements null and 7 stay although keep names neither: it is asked about object keys, not
  // about array elements.
  EXPECT_EQ(*doc, Json::parse(R"({"list":[{"name":"a"},{"name":"b"},null,7]})"));

  // A member dropped still has to be well-formed.
  auto bad = jsonf::readText(R"({"big":[1,}, "list":[]})", o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid character '}' looking for beginning of value");
}

TEST(JsonReader, TopLevelArrayReadForItsSyntaxAlone) {
  jsonf::ReadOptions o;
  // The option empties an array only at the top. An object there keeps its contents, inner arrays
  // included, and a fault inside the unbuilt elements, as in "[1,]", still fails the read.
  o.topArrayElements = false;
  auto doc = jsonf::readText("[1,[2,{\"a\":3}],\"x\"]", o);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, Json::array());
  EXPECT_EQ(*jsonf::readText(R"({"a":[1,2]})", o), Json::parse(R"({"a":[1,2]})"));
  EXPECT_FALSE(jsonf::readText("[1,]", o));
}

// The parser is the service's own (the library's lexer keeps a copy of
// every token); it must accept exactly what the library accepts and give
// the same values.
TEST(JsonReader, AcceptsWhatTheLibraryAcceptsWithTheSameValues) {
  // The table holds no expected results. The library's own parse of each text decides both whether
  // it is valid and what value it has, so a new text can be added without working out its answer.
  const std::string texts[] = {
      // numbers
      "0",
      "-0",
      "01",
      "-",
      "-01",
      "1.",
      ".5",
      "1.5",
      "1e5",
      "1E+5",
      "1e-5",
      "1e",
      "1e+",
      "2.5E-3",
      "+1",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551616",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      "0.1e1",
      "00",
      "1 2",
      "[1,]",
      "[,1]",
      // literals
      "true",
      "tru",
      "truex",
      "nul",
      "null ",
      "False",
      "[true,false,null]",
      // strings and escapes
      R"("")",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u0041\u00e9\u4e2d")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ud83dx")",
      R"("\ude00")",
      R"("\ud83d\u0041")",
      R"("\u12")",
      R"("\uZZZZ")",
      R"("\x")",
      R"("\)",
      "\"a\tb\"",
      "\"a\nb\"",
      "\"\x7f\"",
      "\"unterminated",
      "\"\\u0000\"",
      // UTF-8: well-formed, overlong, surrogate, above U+10FFFF, cut short
      "\"\xc3\xa9\"",
      "\"\xe4\xb8\xad\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xc3\"",
      "\"\xff\"",
      "\"\x80\"",
      // structure
      "",
      " ",
      "{",
      "}",
      "[",
      "]",
      "{}",
      "[]",
      R"({"a":1,"b":[{}],"c":{"d":null}})",
      R"({"a" 1})",
      R"({"a":})",
      R"({"a":1,})",
      R"({1:2})",
      R"({"a":1 "b":2})",
      "[1 2]",
      R"(["a":1])",
      "[1]]",
      "{}}",
      " \t\r\n[ 1 , 2 ] ",
      "\xef\xbb\xbf{}",
      "\xef\xbb{}",
      "{} \xef\xbb\xbf",
      R"({"a":1,"a":2})",
  };
  for (const std::string& text : texts) {
    Json want;
    bool libraryAccepts = true;
    // The base exception type is caught because the library refuses in more than one way: bad
    // syntax is a parse_error, while a number such as 1e309 that no double can hold is an
    // out_of_range.
    try {
      want = Json::parse(text);
    } catch (const Json::exception&) {
      libraryAccepts = false;
    }
    auto got = jsonf::readText(text);
    EXPECT_EQ(got.has_value(), libraryAccepts) << "«" << text << "» " << (got ? "" : got.error().message());
    if (got && libraryAccepts) {
      // Equality alone would miss a changed number type, since the library compares numbers across
      // types and finds 1 equal to 1.0. The type check keeps signed, unsigned and floating values
      // apart.
      EXPECT_EQ(got->type(), want.type()) << text;
      EXPECT_EQ(*got, want) << text;
    }
  }
}

// Each text is read with its own wholeText setting. The same {"a":1} x fails with the trailing
// mark when the whole text is asked for and reads without error when it is not.
TEST(JsonReader, FaultsReadAsGoWordsThemAndTrailingTextIsMarked) {
  struct Case {
    std::string text;
    bool wholeText;
    std::string error;  // empty: read
    bool trailing;
  } cases[] = {
      {R"({"a":1} )", true, "", false},
      {R"({"a":1} x)", true, "invalid character 'x' after top-level value", true},
      {R"({"a":1} x)", false, "", false},
      {R"({"a":1}{"b":2})", true, "invalid character '{' after top-level value", true},
      {"1 2", true, "invalid character '2' after top-level value", true},
      {R"({"a":)", true, "unexpected end of JSON input", false},
      {"", true, "unexpected end of JSON input", false},
      {"   ", false, "unexpected end of JSON input", false},
      {"[1,]", true, "invalid character ']' looking for beginning of value", false},
      {R"({"a" 1})", true, "invalid character '1' after object key", false},
      {R"({"a":1 "b":2})", true, "invalid character '\"' after object key:value pair", false},
      {"[1 2]", true, "invalid character '2' after array element", false},
      {R"({1:2})", true, "invalid character '1' looking for beginning of object key string", false},
      {"tru", true, "unexpected end of JSON input", false},
      {"trux", true, "invalid character 'x' in literal true (expecting 'e')", false},
      {"-x", true, "invalid character 'x' in numeric literal", false},
      {"\"a\nb\"", true, "invalid character '\\x0a' in string literal", false},
      {R"("\x")", true, "invalid character 'x' in string escape code", false},
      {R"("\u12x4")", true, "invalid character 'x' in \\u hexadecimal character escape", false},
      {R"("\ude00")", true, "invalid surrogate pair in string literal", false},
      {"\"\xff\"", true, "invalid UTF-8 in string literal", false},
      {"1e999", true, "number overflow parsing '1e999'", false},
  };
  for (const auto& c : cases) {
    jsonf::ReadOptions o;
    o.wholeText = c.wholeText;
    auto doc = jsonf::readText(c.text, o);
    // A document that was read stands as an empty message, so one comparison covers both the cases
    // that must succeed and those that must fail with an exact text.
    EXPECT_EQ(doc ? std::string() : doc.error().message(), c.error) << c.text;
    if (doc) continue;
    // The mark is expected just where a complete value came first. Faults inside a value, or input
    // that ends too early, must not carry it.
    EXPECT_EQ(doc.error().find<jsonf::TrailingText>() != nullptr, c.trailing) << c.text;
    EXPECT_FALSE(doc.error().find<jsonf::TooDeep>()) << c.text;
  }
}

// A handler of its own: the deepest level it was told of, the id of the
// fault it was told of, and a bound of its own.
class CountingHandler : public nlohmann::json_sax<Json> {
 public:
  explicit CountingHandler(int bound = jsonf::kMaxDepth) : depth(bound) {}
  jsonf::Depth depth;
  int deepest = 0;
  int faultId = 0;
  // Scalars and keys just let the parse go on; only opening and closing a container changes the
  // count.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t&) override { return true; }
  // Keeps the id so that a test can tell a fault raised by the parser from a stop asked for by the
  // handler, which leaves faultId at 0. Returning false ends the read as failed.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    faultId = e.id;
    return false;
  }

 private:
  // The level is recorded only after enter() has accepted it, so a refused level does not show in
  // deepest: with a bound of 3, a fourth "[" returns false and deepest stays 3.
  bool open() {
    if (!depth.enter()) return false;
    deepest = std::max(deepest, depth.current());
    return true;
  }
  // Has to match each accepted open(), otherwise siblings would add up as if they were nested.
  // After a balanced document the count is back at 0.
  bool close() {
    depth.leave();
    return true;
  }
};

TEST(JsonReader, HandlersOfTheirOwnStopAtTheBound) {
  CountingHandler ok;
  EXPECT_TRUE(jsonf::saxRead(nested(jsonf::kMaxDepth, "[", "", "]"), ok));
  EXPECT_EQ(ok.depth.current(), 0);
  EXPECT_EQ(ok.faultId, 0);

  // The parser refuses past the bound whatever the handler counts.
  CountingHandler deep(1000);
  // The handler would allow 1000 levels, so the stop at kMaxDepth has to come from the parser,
  // which reports it through parse_error with kTooDeepId.
  EXPECT_FALSE(jsonf::saxRead(std::string(1 << 20, '['), deep));
  EXPECT_EQ(deep.deepest, jsonf::kMaxDepth);
  EXPECT_EQ(deep.faultId, jsonf::kTooDeepId);

  // A handler's smaller bound ends the parse where it says no.
  CountingHandler flat(3);
  EXPECT_FALSE(jsonf::saxRead(nested(4, "[", "", "]"), flat));
  EXPECT_TRUE(flat.depth.tooDeep());
  EXPECT_EQ(flat.deepest, 3);
  // No parse_error call follows when the handler itself refuses, so a caller with a smaller bound
  // has to ask depth.tooDeep() for the reason.
  EXPECT_EQ(flat.faultId, 0);
}

}  // namespace
}  // namespace korb
