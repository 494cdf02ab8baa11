// The catalogue payload read under its bounds: entries as the center lists
// them, the shapes that are no catalogue, and the count and size past which
// a catalogue is refused as it is read.
#include "subscriptions/free_catalog_reader.h"

#include <gtest/gtest.h>

#include "base/strf.h"

namespace korb {
namespace {

// Feeds readFreeCatalog payloads written by hand or built to a given number of entries or bytes,
// then checks either the list it returns or the exact text of its refusal. The two builders reach
// the count bound and the size bound separately, so the tests can stand right at each bound and
// one past it. Entries are numbered from 1, so the last one's name tells how far the reader got.
std::string entries(size_t count) {
  std::string text = R"({"subscriptions":[)";
  for (size_t i = 1; i <= count; ++i) {
    const auto n = static_cast<int64_t>(i);
    text += strf(R"(%s{"id":%d,"name":"免费 %d","url":"https://sub%d.example/s/%d"})", i > 1 ? "," : "", n, n, n, n);
  }
  return text + "]}";
}

// An empty catalogue with a member nobody reads, size bytes long.
std::string padded(int64_t size) {
  std::string text = R"({"subscriptions":[],"pad":")";
  // The 2 is the closing quote and brace, so the result is exactly size bytes: the opening takes
  // 27, and a size of 30 leaves room for one x. A size under 29 would wrap round as unsigned and
  // ask for an enormous string.
  text += std::string(static_cast<size_t>(size) - text.size() - 2, 'x') + "\"}";
  return text;
}

TEST(ReadFreeCatalog, EntriesAsListed) {
  // The middle one has only its ID: an entry listed without a name or URL reads as empty text in
  // both, not as a fault.
  const std::vector<FreeSubscription> three = {
      {7, "一", "https://a.example/s"}, {8, "", ""}, {9, "三", "https://c.example/s?t=1"}};
  // A missing list, a null list and a null payload are successes with no entries. A null inside
  // the list is different: it keeps its place as a default entry, so the first case wants three
  // items, not two.
  struct Case {
    std::string what, payload;
    std::vector<FreeSubscription> want;
  } cases[] = {
      {"three entries, a null one among them",
       R"({"subscriptions":[{"id":7,"name":"一","url":"https://a.example/s"},null,)"
       R"({"id":9,"name":"三","url":"https://c.example/s?t=1"}]})",
       {three[0], {}, three[2]}},
      {"keys in any letter case, other members passed over",
       R"({"v":{"deep":[[1]]},"Subscriptions":[{"ID":7,"Name":"一","URL":"https://a.example/s","x":[{"y":1}]},)"
       R"({"id":8,"extra":{}},{"id":9,"name":"三","url":"https://c.example/s?t=1","url2":7}]})",
       three},
      {"a repeated list counts with its last value",
       R"({"subscriptions":[{"id":1}],"subscriptions":[{"id":7,"name":"一","url":"https://a.example/s"}]})",
       {three[0]}},
      {"no list", R"({"other":[1,2]})", {}},
      {"a null list", R"({"subscriptions":null})", {}},
      {"a null payload", "null", {}},
      {"as long as the size bound allows", padded(kMaxFreeCatalogBytes), {}},
      {"as many entries as the bound allows", entries(kMaxFreeCatalogEntries), {}},
  };
  for (const auto& c : cases) {
    auto list = readFreeCatalog(c.payload);
    ASSERT_TRUE(list) << c.what << ": " << list.error().message();
    // Picked out by its label, since its want is left empty. If the label changed without this
    // prefix, the full list would be compared with an empty one and fail.
    if (c.what.starts_with("as many")) {
      EXPECT_EQ(list->size(), kMaxFreeCatalogEntries);
      EXPECT_EQ(list->back().name, strf("免费 %d", static_cast<int64_t>(kMaxFreeCatalogEntries)));
      continue;
    }
    EXPECT_EQ(*list, c.want) << c.what;
  }
}

TEST(ReadFreeCatalog, RefusalsNameTheFault) {
  const std::string tooMany = strf("订阅目录条目超过上限 %d 个", static_cast<int64_t>(kMaxFreeCatalogEntries));
  // Unlike the count above, the size is written out here, so a change to kMaxFreeCatalogBytes has
  // to change this text too.
  const std::string tooLarge = "订阅目录超过上限 256 KiB";
  // Entries of nothing but their braces, or null: 40,000 fit the byte
  // bound.
  auto bare = [](const std::string& entry) {
    std::string text = R"({"subscriptions":[)" + entry;
    for (int i = 1; i < 40000; ++i) text += "," + entry;
    return text + "]}";
  };
  // Makes sure the count is what refuses these payloads. With null the text is 18 + 40,000 * 4 +
  // 39,999 + 2 = 200,019 bytes; with the shorter {} it is smaller still, so one check covers both.
  ASSERT_LT(static_cast<int64_t>(bare("null").size()), kMaxFreeCatalogBytes);
  // The 100,000 entries break both bounds and must be refused for their size. A wrong type inside
  // the list gets a message naming the JSON type found and the field, while a wrong outer shape,
  // broken JSON or too deep nesting share one general text.
  struct Case {
    std::string what, payload, error;
  } cases[] = {
      {"one entry past the bound", entries(kMaxFreeCatalogEntries + 1), tooMany},
      {"40,000 empty entries", bare("{}"), tooMany},
      {"40,000 nulls", bare("null"), tooMany},
      {"100,000 entries of real size", entries(100000), tooLarge},
      {"one byte past the size bound", padded(kMaxFreeCatalogBytes + 1), tooLarge},
      {"an array", "[]", "订阅目录格式无效"},
      {"text", R"("catalogue")", "订阅目录格式无效"},
      {"a list that is an object", R"({"subscriptions":{"id":1}})", "订阅目录格式无效"},
      {"a list that is text", R"({"subscriptions":"all"})", "订阅目录格式无效"},
      {"broken JSON", R"({"subscriptions":[{"id":1})", "订阅目录格式无效"},
      {"text after the payload", R"({"subscriptions":[]} {})", "订阅目录格式无效"},
      {"nesting past the reader's bound",
       R"({"subscriptions":[{"x":)" + std::string(100, '[') + std::string(100, ']') + "}]}", "订阅目录格式无效"},
      {"an entry that is text", R"({"subscriptions":["https://a.example"]})",
       "json: cannot unmarshal string into Go struct field FreeSubscription of type store.FreeSubscription"},
      {"an entry that is a list", R"({"subscriptions":[[1]]})",
       "json: cannot unmarshal array into Go struct field FreeSubscription of type store.FreeSubscription"},
      {"an ID that is text", R"({"subscriptions":[{"id":"7"}]})",
       "json: cannot unmarshal string into Go struct field FreeSubscription.id of type uint32"},
      {"a URL that is a list", R"({"subscriptions":[{"url":["https://a.example"]}]})",
       "json: cannot unmarshal array into Go struct field FreeSubscription.url of type string"},
  };
  for (const auto& c : cases) {
    auto list = readFreeCatalog(c.payload);
    ASSERT_FALSE(list) << c.what;
    EXPECT_EQ(list.error().message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace korb
