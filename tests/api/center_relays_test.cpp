// "/api/check-update" and "/api/promotions" against a loopback HTTPS center
// whose certificate the center client trusts through its CA setting: what
// the center is asked, and what the page receives for each kind of answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api_rig.h"
#include "support/local_http.h"
#include "support/scripted_runner.h"

namespace korb {
namespace {

using Json = nlohmann::json;

// The center starts listening in the constructor, so its URL can be read before startWith. Set
// status and body before the request they answer; asked holds the parameters of the latest request
// only. The handler captures this, so a rig must not be moved or copied.
struct RelayRig : testing::APIRig {
  testing::LocalHttpsServer center;
  int status = 200;
  std::string body;
  httplib::Params asked;

  RelayRig() {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded on arrival, so an empty asked afterwards means that no request got through to the
      // center.
      asked = req.params;
      res.status = status;
      res.set_content(body, "application/json");
    };
    center.server().Get("/c/client/check-update", answer);
    center.server().Get("/c/client/promotions", answer);
    center.start();
  }
  // The center at base ("" for none configured).
  void startWith(const std::string& base, std::shared_ptr<CommandRunner> commands = nullptr) {
    // The options come from a normally built center client and only the CA file is changed, which
    // keeps the client under test close to the real one.
    HttpClientOptions tls = NewCenterClient(base).http().options();
    tls.caFile = testing::testCA().caFile();
    box.center = std::make_shared<CenterClient>(base, "", tls);
    start(std::move(commands));
  }
  std::string asked1(const std::string& key) const {
    auto it = asked.find(key);
    return it == asked.end() ? "<none>" : it->second;
  }
};

// The center answers status and body; the route must answer want and page.
struct RelayCase {
  const char* what;
  int status;
  std::string body;
  int want;
  std::string page;
};

// Each case gets a fresh rig, so nothing carries over between them. The function returns a value,
// which rules out the ASSERT macros; a failed request is reported and handed back empty, and a
// caller must check the result before using it.
httplib::Result expectRelayed(const RelayCase& c, const std::string& route) {
  RelayRig rig;
  rig.status = c.status;
  rig.body = c.body;
  rig.startWith(rig.center.url("/c"));
  auto r = rig.luci("GET", route);
  EXPECT_TRUE(r) << c.what;
  if (!r) return r;
  EXPECT_EQ(r->status, c.want) << c.what;
  EXPECT_EQ(r->body, c.page) << c.what;
  return r;
}

// Only code 0 with data present is unwrapped. Other bodies, a failure code included, reach the
// page whole with status 200. The HTTP status is judged before the body: the 502 case carries a
// valid success envelope and still becomes an error.
TEST(CheckUpdateRoute, RelaysWhatTheCenterSaid) {
  const RelayCase cases[] = {
      {"success: the data alone, as sent", 200, R"({"code":0,"data":{"has_update": true, "url":"https://x/p.ipk"}})",
       200, R"({"has_update": true, "url":"https://x/p.ipk"})"},
      {"a failure code: the whole body", 200, R"({"code":1,"message":"no"})", 200, R"({"code":1,"message":"no"})"},
      {"success without data: the whole body", 200, R"({"code":0})", 200, R"({"code":0})"},
      {"plain text: as it came", 200, "maintenance", 200, "maintenance"},
      {"an error page is a failure", 502, R"({"code":0,"data":{"url":"https://x/p.ipk"}})", 500,
       R"({"error":"检查更新失败: HTTP状态码: 502"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = expectRelayed(c, "/api/check-update");
    if (r) {
      // The type is JSON even for the plain "maintenance" text.
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.what;
    }
  }
}

// A format named in the file wins once surrounding blanks are trimmed: "run\n" gives run, and "
// ipk " gives ipk although apk is present. With no file, or an unknown word such as "deb", the
// presence of the apk command decides between apk and ipk.
TEST(CheckUpdateRoute, AsksWithArchVersionAndPackageFormat) {
  struct Case {
    const char* pkgFormat;  // file content, nullptr for no file
    bool apkOnPath;
    const char* format;
  } cases[] = {{nullptr, true, "apk"}, {nullptr, false, "ipk"}, {"run\n", true, "run"},
               {" ipk ", true, "ipk"}, {"deb", true, "apk"},    {"deb", false, "ipk"}};
  for (const auto& c : cases) {
    RelayRig rig;
    rig.body = R"({"code":0,"data":{}})";
    if (c.pkgFormat) rig.box.root.write("/etc/tandu-proxy/pkg_format", c.pkgFormat);
    auto runner = std::make_shared<testing::ScriptedRunner>();
    // The scripted apk command exits with 0, which is how the route finds it.
    if (c.apkOnPath) runner->on("apk", 0, "");
    rig.startWith(rig.center.url("/c"), c.apkOnPath ? runner : nullptr);
    auto r = rig.luci("GET", "/api/check-update");
    ASSERT_TRUE(r);
    EXPECT_EQ(rig.asked1("format"), c.format) << (c.pkgFormat ? c.pkgFormat : "no file");
    EXPECT_EQ(rig.asked1("platform"), "openwrt");
    EXPECT_EQ(rig.asked1("current_version"), "1.0.475");
    EXPECT_NE(rig.asked1("arch"), "<none>");
  }
}

TEST(CheckUpdateRoute, NoCenterOrAnUntrustedOne) {
  RelayRig none;
  none.startWith("");
  auto r = none.luci("GET", "/api/check-update");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // With no center configured the route still answers with JSON, its own prefix followed by the
  // request's.
  EXPECT_TRUE(Json::parse(r->body)["error"].get<std::string>().starts_with("检查更新失败: 请求失败: ")) << r->body;

  RelayRig untrusted;
  untrusted.body = R"({"code":0,"data":{}})";
  // This client points at the same running center but lacks the test CA, so only the certificate
  // check can make the request fail.
  untrusted.box.center = std::make_shared<CenterClient>(NewCenterClient(untrusted.center.url("/c")));
  untrusted.start();
  r = untrusted.luci("GET", "/api/check-update");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << "the certificate is checked";
  // The handshake failed before the request was sent, so the center never saw the parameters.
  EXPECT_EQ(untrusted.asked1("platform"), "<none>");
}

// Here the envelope decides and the HTTP status does not: code 0 on a 500 still gives the page its
// data with 200. A failure code becomes a 502 with the center's message as the error, empty or
// not, unlike the update route, which passes such a body through.
TEST(PromotionsRoute, UnwrapsTheEnvelope) {
  const RelayCase cases[] = {
      {"data as sent", 200, R"({"code":0,"data":[{"title":"春季"} ]})", 200, R"([{"title":"春季"} ])"},
      {"no data", 200, R"({"code":0})", 200, "{}"},
      {"null data", 200, R"({"code":0,"data":null})", 200, "null"},
      {"a success envelope on an error status", 500, R"({"code":0,"data":1})", 200, "1"},
      {"a failure code", 200, R"({"code":3,"message":""})", 502, "{\"error\":\"\"}\n"},
      {"a failure message", 200, R"({"code":2,"message":"区域不可用"})", 502, "{\"error\":\"区域不可用\"}\n"},
  };
  for (const auto& c : cases) expectRelayed(c, "/api/promotions");

  RelayRig garbled;
  // The status stays at its default of 200, so the 502 comes from the unreadable body alone.
  garbled.body = "<html>busy</html>";
  garbled.startWith(garbled.center.url("/c"));
  auto r = garbled.luci("GET", "/api/promotions");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(Json::parse(r->body)["error"].get<std::string>().starts_with("解析中心响应失败: ")) << r->body;
}

// The locale is trimmed and falls back to zh when nothing is left. "a%26b" is decoded to "a&b" and
// must be encoded again on the way to the center; sent raw, it would arrive there as a locale of
// "a" and a separate key "b".
TEST(PromotionsRoute, LocaleAndFailures) {
  struct Case {
    const char* query;
    const char* locale;
  } cases[] = {{"", "zh"}, {"?locale=%20%20", "zh"}, {"?locale=%20en-US%20", "en-US"}, {"?locale=a%26b", "a&b"}};
  RelayRig rig;
  rig.body = R"({"code":0,"data":{}})";
  rig.startWith(rig.center.url("/c"));
  for (const auto& c : cases) {
    auto r = rig.luci("GET", std::string("/api/promotions") + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(rig.asked1("locale"), c.locale) << c.query;
    EXPECT_EQ(rig.asked1("platform"), "openwrt");
  }

  RelayRig none;
  none.startWith("");
  auto r = none.luci("GET", "/api/promotions");
  ASSERT_TRUE(r);
  // The same missing center gives 502 here and 500 on the update route, and the text lacks that
  // route's leading prefix.
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(Json::parse(r->body)["error"].get<std::string>().starts_with("请求失败: ")) << r->body;
}

}  // namespace
}  // namespace korb
