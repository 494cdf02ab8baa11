// The lenient readers of documents that others write: a wrong type reads
// as empty, never as a failure.
#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

using nlohmann::json;

TEST(JsonFields, LenientReaders) {
  EXPECT_EQ(jsonf::integer(json(443)), 443);
  EXPECT_EQ(jsonf::integer(json(443.9)), 443);
  EXPECT_EQ(jsonf::integer(json(-2.5)), -2);
  EXPECT_EQ(jsonf::integer(json("443")), 0);
  EXPECT_EQ(jsonf::integer(json(1e300)), 0);
  EXPECT_EQ(jsonf::text(json(5)), "");
  EXPECT_EQ(jsonf::firstText(json::array({"a", "b"})), "a");
  EXPECT_EQ(jsonf::firstText(json::array({1, "b"})), "");
  EXPECT_EQ(jsonf::firstText(json("a")), "");
  EXPECT_TRUE(jsonf::object(json(1)).empty());
  EXPECT_TRUE(jsonf::list(json::object()).empty());
  EXPECT_TRUE(jsonf::at(json(1), "x").is_null());
}

}  // namespace
}  // namespace korb
