// The long lists of the API are written as text straight from the records;
// the bytes must be those the answer writer gives for their JSON values.
#include <gtest/gtest.h>

#include "api/handler_support.h"
#include "api/json_response.h"
#include "core/store/records.h"

namespace korb {
namespace {

// Each case encodes the same records twice, directly as text and through their JSON values, and
// compares whole strings, so key order, spacing and escapes all count.
TEST(ListAnswers, TextMatchesTheAnswerWriter) {
  ProxyNode plain, tricky;
  plain.id = 1;
  plain.name = "香港 01";
  plain.link = "vless://id@hk.example.com:443?a=1&b=2#HK";
  // 2^40 = 1099511627776 does not fit in 32 bits, so a writer that narrowed the counter would show
  // here.
  plain.monthUpload = int64_t{1} << 40;
  tricky.id = -2;
  tricky.name = "<script>\"quoted\"\\ \t\n\x01 & more";
  // The bytes 0xff and 0xfe never occur in valid UTF-8; 0x7f is valid ASCII, and JSON does not
  // require it to be escaped.
  tricky.link = std::string("bad utf-8 \xff\xfe end") + '\x7f';
  tricky.countryOverride = "JP";
  tricky.enabled = true;
  DeviceGroup g;
  g.name = "kids & guests";
  g.members = {{.ip = "10.0.0.2", .mac = "aa:bb:cc:dd:ee:ff", .deviceName = "<tv>"}};
  DeviceGroup nullMembers;

  // In the last case the second argument opens an enclosing object, which the caller must close
  // with its own brace.
  struct Case {
    std::string text, want;
  } cases[] = {
      {encodeAnswerList(std::vector<ProxyNode>{plain, tricky}),
       encodeJSON(recordList(std::vector<ProxyNode>{plain, tricky}))},
      {encodeAnswerList(std::vector<ProxyNode>{}), encodeJSON(recordList(std::vector<ProxyNode>{}))},
      {encodeAnswerList(std::vector<DeviceGroup>{g, nullMembers}),
       encodeJSON(recordList(std::vector<DeviceGroup>{g, nullMembers}))},
      {encodeAnswerList(std::vector<ProxyNode>{plain}, R"({"nodes":)") + "}",
       encodeJSON(nlohmann::ordered_json{{"nodes", recordList(std::vector<ProxyNode>{plain})}})},
  };
  // encodeJSON ends its text with a newline and the list writer does not, hence the one added
  // here.
  for (const auto& c : cases) EXPECT_EQ(c.text + "\n", c.want);
  // Equality alone would hold if both writers left the markup raw, so the escaped form is pinned
  // too.
  EXPECT_NE(cases[0].text.find(R"(\u003cscript\u003e)"), std::string::npos);
  EXPECT_NE(cases[0].text.find("\xef\xbf\xbd"), std::string::npos) << "invalid UTF-8 as U+FFFD";
}

}  // namespace
}  // namespace korb
