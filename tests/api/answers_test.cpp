// JSON answers, request bodies and the method rules of the route table.
#include <gtest/gtest.h>

#include "api/byte_ranges.h"
#include "api/json_response.h"
#include "api/request_body.h"
#include "api/route_table.h"

namespace korb {
namespace {

// Drives the answer encoders, body decoders, route table and range code directly, with hand-made
// WebRequest and WebResponse objects and no listening server. Most tests walk a table of inputs,
// with a fresh response or decoded object for each row, so rows do not depend on one another.
// Expected bodies are compared byte for byte, which makes key order, escapes and line ends part of
// the contract.
TEST(JSONAnswer, SortsKeysEscapesMarkupAndEndsWithANewline) {
  WebResponse res;
  jsonResponse(res, 201, nlohmann::json{{"zeta", 1}, {"Alpha", "<a href=\"x\">&</a>"}, {"中文", "已登出"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"Alpha\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"zeta\":1,\"中文\":\"已登出\"}\n");
}

TEST(JSONAnswer, RecordsKeepFieldOrderAndInvalidUTF8IsReplaced) {
  nlohmann::ordered_json rec;
  // The byte 0xFF never occurs in valid UTF-8. It must come out as U+FFFD, the bytes EF BF BD,
  // since the JSON library's default dump throws on such input.
  rec["name"] = std::string("bad\xff");
  rec["id"] = 3;
  EXPECT_EQ(encodeJSON(rec), "{\"name\":\"bad\xEF\xBF\xBD\",\"id\":3}\n");
}

TEST(RequestBody, ReadsTheFirstObjectOnly) {
  // Seventy nested arrays go past the accepted depth. They spoil the body when they are the first
  // value or a member of it, but not when they follow the first object, as that text is not read.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  const std::string deepMember = R"({"username":"u","x":)" + deep + "}";
  const std::string deepAfter = R"({"username":"u"} )" + deep;
  struct Case {
    const char* body;
    bool ok;
    const char* username;
  } cases[] = {
      {deep.c_str(), false, ""},
      {deepMember.c_str(), false, ""},
      {deepAfter.c_str(), true, "u"},
      {R"({"username":"u"})", true, "u"},
      {R"({"username":"u"} trailing junk)", true, "u"},
      {"null", true, ""},
      {"{}", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"[1]", false, ""},
      {R"({"username":)", false, ""},
      {R"({"username":5})", false, ""},
  };
  for (const auto& c : cases) {
    auto obj = decodeRequestObject(c.body);
    std::string user;
    // Either step may refuse the body, and the field is read only from a decoded object. A missing
    // field is no error: "{}" and "null" both succeed and leave the name empty.
    bool ok = obj.has_value() && readTextField(*obj, "username", user).has_value();
    EXPECT_EQ(ok, c.ok) << c.body;
    if (ok) {
      EXPECT_EQ(user, c.username) << c.body;
    }
  }
}

// Unlike decodeRequestObject(), this decoder accepts nothing but white space after the object. The
// row of 1,048,576 open brackets must end in an error at the depth limit instead of exhausting the
// stack.
TEST(RequestBody, TheOnlyObjectAndTheTextsOfItsFaults) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"a":1} )", ""},
      {R"({"a":1} x)", "invalid character after top-level value"},
      {R"([{"a":1},2])", "json: cannot unmarshal array into Go struct field request of type object"},
      {R"("text")", "json: cannot unmarshal string into Go struct field request of type object"},
      {std::string(1 << 20, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto obj = decodeOnlyRequestObject(c.body);
    // Only the first 20 characters go into the failure message, because one body is a megabyte
    // long.
    EXPECT_EQ(obj ? std::string() : obj.error().message(), c.error) << c.body.substr(0, 20);
  }
}

TEST(RouteTable, AnswersOtherMethodsPerRoute) {
  using Other = MethodRule::Other;
  RouteTable t;
  // The handlers set 299 and 298, so the status alone tells whether the route's own handler, the
  // "/" handler or the method rule answered.
  auto mark = [](const WebRequest&, WebResponse& res) { res.status = 299; };
  t.add("/any", MethodRule::any(), mark);
  t.add("/empty", MethodRule::only({"GET", "POST"}, Other::Empty200), mark);
  t.add("/bare", MethodRule::only({"POST"}, Other::Bare405), mark);
  t.add("/json", MethodRule::only({"PUT"}, Other::JSON405, "method not allowed", "PUT"), mark);
  t.add("/plain", MethodRule::only({"GET", "HEAD"}, Other::Plain405, "method not allowed", "GET, HEAD"), mark);
  // "/" also takes each path that has no route of its own. Paths are matched with their case, so
  // "/ANY" ends here and not at "/any".
  t.add("/", MethodRule::any(), [](const WebRequest&, WebResponse& res) { res.status = 298; });
  // A path can be registered once; the second attempt reports false.
  EXPECT_FALSE(t.add("/any", MethodRule::any(), mark));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"PATCH", "/any", 299, "", ""},
      {"POST", "/empty", 299, "", ""},
      {"PATCH", "/empty", 200, "", ""},
      {"GET", "/bare", 405, "", ""},
      {"GET", "/json", 405, "{\"error\":\"method not allowed\"}\n", "PUT"},
      {"HEAD", "/plain", 299, "", ""},
      {"POST", "/plain", 405, "method not allowed\n", "GET, HEAD"},
      {"GET", "/unknown/path", 298, "", ""},
      {"GET", "/ANY", 298, "", ""},
  };
  for (const auto& c : cases) {
    WebRequest req;
    req.method = c.method;
    req.path = c.path;
    WebResponse res;
    t.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.header("Allow"), c.allow) << c.method << " " << c.path;
  }
}

// Ranges are read against a size of 100 and returned as start and length: "10-19" includes both
// ends and gives {10, 10}, "-5" means the last five bytes and gives {95, 5}. Ends beyond the file
// are clipped.
TEST(ByteRanges, ParsedAsStaticFileServersReadThem) {
  struct Case {
    const char* header;
    // An empty list means no range was asked for, so the whole file is served; nullopt means the
    // header is malformed or no range in it overlaps the file.
    std::optional<std::vector<ByteRange>> ranges;
  } cases[] = {
      {"", std::vector<ByteRange>{}},
      {"bytes=10-19", std::vector<ByteRange>{{10, 10}}},
      {"bytes=90-", std::vector<ByteRange>{{90, 10}}},
      {"bytes=-5", std::vector<ByteRange>{{95, 5}}},
      {"bytes=-500", std::vector<ByteRange>{{0, 100}}},
      {"bytes=95-200", std::vector<ByteRange>{{95, 5}}},
      {"bytes=0-0, 5-9", std::vector<ByteRange>{{0, 1}, {5, 5}}},
      {"bytes=100-, 0-1", std::vector<ByteRange>{{0, 2}}},  // the one that overlaps
      {"bytes=100-", std::nullopt},
      {"bytes=9-3", std::nullopt},
      {"bytes=x-3", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"items=0-3", std::nullopt},
      {"bytes=5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseByteRanges(c.header, 100), c.ranges) << c.header;
}

TEST(ByteRanges, AnswersOneRangeSeveralOrNone) {
  const std::string_view data = "0123456789";
  auto serve = [&](std::string range) {
    WebRequest req;
    req.method = "GET";
    if (!range.empty()) req.headers.emplace_back("Range", range);
    WebResponse res;
    serveStaticFile(req, res, data, "text/plain");
    return res;
  };
  auto whole = serve("");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.content(), data);
  EXPECT_TRUE(whole.isStatic()) << "served in place";
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // Both ends are included, so 2-4 is three bytes; the number after the slash is the full size.
  auto part = serve("bytes=2-4");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.content(), "234");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-4/10");

  auto two = serve("bytes=0-1,8-");
  EXPECT_EQ(two.status, 206);
  const std::string type = two.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is the server's choice, so it is taken from the header and the expected body is
  // built around it.
  const std::string mark = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.content(), "\r\n--" + mark + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                               "\r\n--" + mark +
                               "\r\nContent-Type: text/plain\r\nContent-Range: bytes 8-9/10\r\n\r\n89" + "\r\n--" +
                               mark + "--\r\n");

  // Six bytes twice make 12, more than the 10 of the file.
  EXPECT_EQ(serve("bytes=0-5,0-5").status, 200) << "more than the file: the whole file";
  // Byte 20 lies past the end, so nothing can be served; the 416 answer still tells the client the
  // real size.
  auto none = serve("bytes=20-");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */10");
}

}  // namespace
}  // namespace korb
