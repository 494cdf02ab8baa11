// The login page and the group-order script in a real browser: headless
// Chromium driven over its DevTools protocol by browser/cdp_driver.py.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/command.h"
#include "service_harness.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// Runs one scenario of the driver; skips the test when there is no browser.
nlohmann::json drive(const testing::ServiceHarness& svc, const std::string& scenario) {
  testing::TempDir profile;
  Command cmd;
  cmd.argv = {"/usr/bin/python3", std::string(TANDU_SOURCE_DIR) + "/tests/integration/browser/cdp_driver.py", scenario,
              std::to_string(svc.port()), profile.path()};
  // The browser sits beside the service, in its network namespace.
  cmd.argv = svc.ns().command(cmd.argv);
  cmd.timeout = 180s;
  auto r = SystemCommandRunner().run(cmd);
  if (!r) return {{"error", r.error().message()}};
  auto seen = nlohmann::json::parse(r->out, nullptr, false);
  if (r->exitCode == 3 && seen.is_object() && seen.contains("skip")) return seen;
  if (!r->ok() || seen.is_discarded()) return {{"error", r->errorText() + "\n" + r->out + r->err}};
  return seen;
}

#define DRIVE_OR_SKIP(seen, svc, scenario)                                                          \
  nlohmann::json seen = drive(svc, scenario);                                                       \
  if (seen.contains("skip")) GTEST_SKIP() << "chromium cannot start here: " << seen["skip"].dump(); \
  ASSERT_FALSE(seen.contains("error")) << seen["error"].get<std::string>()

TEST(APIBrowser, LoginPageSessionCookieAndEveryWayASessionEnds) {
  testing::ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  DRIVE_OR_SKIP(seen, svc, "login");
  EXPECT_EQ(seen["disabled_notice"], true);
  EXPECT_EQ(seen["empty_fields_error"], "请输入用户名和密码");
  EXPECT_EQ(seen["wrong_password_error"], "用户名或密码错误");
  // Logged in although the user name was typed with blanks around it: the
  // page trims it.
  EXPECT_EQ(seen["stored_token_length"], 64);
  ASSERT_TRUE(seen["cookie"].is_object());
  EXPECT_EQ(seen["cookie"]["httpOnly"], true);
  EXPECT_EQ(seen["cookie"]["sameSite"], "Strict");
  EXPECT_EQ(seen["cookie"]["path"], "/");
  EXPECT_EQ(seen["cookie_matches_token"], true);
  // The phone page comes as it is on disk, template tags included.
  EXPECT_EQ(seen["phone_page"], "MOBILE<%= kept %>");
  EXPECT_EQ(seen["token_valid"], 200);
  EXPECT_EQ(seen["after_logout"], 401);
  EXPECT_EQ(seen["after_disable"], 401);
  EXPECT_EQ(seen["before_change"], 200);
  EXPECT_EQ(seen["change_status"], 200);
  EXPECT_EQ(seen["after_change"], 401);
}

TEST(APIBrowser, GroupOrderScriptDragsStepsAndCancels) {
  testing::ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  DRIVE_OR_SKIP(seen, svc, "grouporder");
  EXPECT_EQ(seen["bound"], true);
  EXPECT_EQ(seen["move"], nlohmann::json::parse("[[2,3,1,4],[4,1,2,3],[1,2,3],[1,2,3]]"));
  EXPECT_EQ(seen["move_copies"], true);
  EXPECT_EQ(seen["four_px"], nlohmann::json::array());
  EXPECT_EQ(seen["classes_during_drag"], nlohmann::json::parse(R"(["korb-group-dragging","","korb-group-after"])"));
  EXPECT_EQ(seen["drag"], nlohmann::json::parse(R"([["move",11,13,true]])"));
  EXPECT_EQ(seen["classes_after_drag"], nlohmann::json::parse(R"(["","",""])"));
  EXPECT_EQ(seen["escape"], nlohmann::json::array());
  EXPECT_EQ(seen["classes_after_escape"], nlohmann::json::parse(R"(["","",""])"));
  EXPECT_EQ(seen["own_row"], nlohmann::json::array());
  EXPECT_EQ(seen["keys"], nlohmann::json::parse(R"([["step",12,-1],["step",12,1]])"));
}

}  // namespace
}  // namespace korb
