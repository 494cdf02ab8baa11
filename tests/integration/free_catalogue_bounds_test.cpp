// A hostile catalogue against the real service: an address of half a
// megabyte in the cached catalogue is refused in a short answer.
#include <gtest/gtest.h>

#include "service_harness.h"

namespace korb {
namespace {

using testing::ServiceHarness;

// The import refuses an address with control characters before fetching
// anything, and quotes only its beginning: half a megabyte of them, each
// escaped in the answer, would make megabytes.
TEST(FreeCatalogueBounds, ALongAddressIsQuotedInAShortRefusal) {
  const std::string head = "https://sub.example/";
  nlohmann::json data = {
      {"free_subscriptions", {{{"id", 1}, {"name", "控制"}, {"url", head + std::string(512 * 1024, '\x01')}}}}};
  ServiceHarness svc({.data = data.dump()});
  START_OR_SKIP(svc);
  auto refused = svc.call("POST", "/api/free-subscriptions/import", R"({"subscription_id":1})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_LT(refused.body.size(), 1024u) << refused.body.size() << " bytes";
  const std::string error = ServiceHarness::json(refused).value("error", "");
  EXPECT_TRUE(error.starts_with("订阅地址含有控制字符: \"" + head + "\\x01\\x01")) << error.substr(0, 100);
  EXPECT_TRUE(error.ends_with("\\x01…\"")) << error;
  EXPECT_TRUE(svc.data().value("sub_sources", nlohmann::json()).empty());
}

}  // namespace
}  // namespace korb
