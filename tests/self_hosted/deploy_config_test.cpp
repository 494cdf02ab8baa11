// What a deploy uploads, given what the server already holds.
#include <gtest/gtest.h>

#include "base/json_fields.h"
#include "self_hosted/self_hosted_deploy.h"
#include "self_hosted/self_hosted_xray_config.h"

namespace korb {
namespace {

using nlohmann::json;

SelfHostedServer keyedServer() {
  SelfHostedServer s;
  s.id = 1;
  s.host = "203.0.113.5";
  s.xrayPort = 443;
  s.sni = "www.example.com";
  s.realityPrivateKey = "8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs";
  s.realityPublicKey = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";
  s.shortId = "a1b2c3d4";
  return s;
}

SelfHostedSnapshot holding(json config) {
  SelfHostedSnapshot snap;
  snap.state = "inactive";
  snap.hash = std::string(64, 'a');
  snap.config = std::move(config);
  return snap;
}

TEST(SelfHostedDeployConfig, BuildsWhatTheServerLacksAndKeepsWhatItServes) {
  const SelfHostedServer s = keyedServer();
  const json built = *jsonf::parse(*buildSelfHostedXrayConfig(s));
  const json own = {{"tag", "mine"}, {"protocol", "freedom"}};
  const json serving = {{"inbounds", {{{"tag", "theirs"}, {"port", 8443}, {"protocol", "vmess"}}}}};
  SelfHostedSnapshot missing;
  missing.state = missing.hash = "missing";

  const struct {
    const char* what;
    SelfHostedSnapshot snap;
    json want;
  } cases[] = {
      {"no file", missing, built},
      {"the installer's {}",
       holding({{"inbounds", json::array()}}),
       {{"inbounds", built["inbounds"]}, {"outbounds", built["outbounds"]}, {"log", built["log"]}}},
      {"outbounds and log of its own",
       holding({{"inbounds", json::array()}, {"outbounds", {own}}, {"log", {{"loglevel", "debug"}}}}),
       {{"inbounds", built["inbounds"]}, {"outbounds", {own}}, {"log", {{"loglevel", "debug"}}}}},
      {"an empty outbound list",
       holding({{"inbounds", json::array()}, {"outbounds", json::array()}}),
       {{"inbounds", built["inbounds"]}, {"outbounds", built["outbounds"]}, {"log", built["log"]}}},
      {"inbounds served already", holding(serving), serving},
  };
  for (const auto& c : cases) {
    auto got = selfHostedDeployConfig(c.snap, s, systemClock());
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  SelfHostedServer unkeyed = s;
  unkeyed.shortId.clear();
  auto refused = selfHostedDeployConfig(holding({{"inbounds", json::array()}}), unkeyed, systemClock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Reality 密钥未生成，请先部署服务器");
}

}  // namespace
}  // namespace korb
