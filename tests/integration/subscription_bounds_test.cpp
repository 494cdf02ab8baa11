// Hostile providers against the real service: bodies up to the 16 MiB
// download cap, nested, wide or packed with tiny links, and a gzip bomb,
// cost a bounded peak of memory and are refused; a list over the node bound of one source is
// refused by name, on adding, pasting and refreshing, and a refresh keeps
// the nodes stored before and says why on the source.
#include <gtest/gtest.h>

#include <memory>

#include "base/base64.h"
#include "base/strf.h"
#include "service_harness.h"
#include "subscription_server.h"
#include "subscriptions/subscription_content.h"
#include "support/compressed_body.h"
#include "support/peak_memory.h"

namespace korb {
namespace {

using testing::kMiB;
using testing::ServiceHarness;

// head, then unit repeated until the text would pass size, then tail.
std::string filled(std::string_view head, std::string_view unit, std::string_view tail, int64_t size) {
  std::string text(head);
  text.reserve(static_cast<size_t>(size));
  while (static_cast<int64_t>(text.size() + unit.size() + tail.size()) <= size) text += unit;
  return text + std::string(tail);
}

std::string lines(int count, const std::function<std::string(int)>& line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line(i) + "\n";
  return text;
}

std::string tooMany(int64_t count) {
  return strf("订阅包含 %d 个节点，超过上限 %d 个", count, static_cast<int64_t>(kMaxSubscriptionNodes));
}

struct Provider {
  std::unique_ptr<testing::SubscriptionServer> subs;

  ServiceHarness start() {
    testing::ServiceOptions o;
    o.env["ASAN_OPTIONS"] = testing::kFlatAsanOptions;
    o.beforeStart = [this](const testing::NetNamespace& ns, const testing::TempRoot&,
                           std::map<std::string, std::string>&) {
      subs = std::make_unique<testing::SubscriptionServer>(&ns);
    };
    return ServiceHarness(o);
  }
};

TEST(SubscriptionBounds, HostileBodiesAreRefusedWithinAFlatPeak) {
  Provider provider;
  ServiceHarness svc = provider.start();
  START_OR_SKIP(svc);
  const int64_t cap = 16 * kMiB;
  const std::string tiny = "ss://a\n";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a node list nested 16 MiB deep", filled(R"({"version":1,"nodes":)", "[", "", cap), "未解析到任何节点"},
      {"1 MiB of tiny links", filled("", tiny, "", kMiB), tooMany(kMiB / 7)},
      {"16 MiB of tiny links", filled("", tiny, "", cap), tooMany(cap / 7)},
      {"16 MiB of tiny links in base64", base64Encode(filled("", tiny, "", cap / 4 * 3)), tooMany(cap / 4 * 3 / 7)},
      {"a node list of 16 MiB of tiny links", filled(R"({"version":1,"nodes":[)", R"({"link":"ss://a"},)", "{}]}", cap),
       tooMany((cap - 26) / 18)},
      {"a node list beside 16 MiB nobody reads", filled(R"({"version":1,"x":[)", "[0],", R"([]],"nodes":[]})", cap),
       "未解析到任何节点"},
      {"a wide list", filled("[", "0,", "0]", cap), "未解析到任何节点"},
      {"one link of 16 MiB", filled("vless://a@127.0.0.1:1#", "n", "", cap), "订阅节点数据超过上限 8 MiB"},
      {"a node list of one link of 16 MiB",
       filled(R"({"version":1,"nodes":[{"link":"vless://a@h:1#)", "n", R"("}]})", cap), "订阅节点数据超过上限 8 MiB"},
  };
  const pid_t pid = svc.process().pid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(static_cast<int64_t>(c.body.size()), cap);
    provider.subs->content(c.body);
    const int64_t rss = testing::procStatusKiB(pid, "VmRSS");
    testing::resetPeak(pid);
    auto added = svc.call("POST", "/api/sub-sources", nlohmann::json{{"url", provider.subs->url("/sub")}}.dump());
    const int64_t rise = testing::peakRise(pid, rss);
    EXPECT_EQ(added.status, 400) << added.body.substr(0, 200);
    EXPECT_EQ(ServiceHarness::json(added), nlohmann::json({{"error", c.error}}));
    EXPECT_LE(rise, testing::riseBound(40 * kMiB)) << rise / 1024 << " KiB";
    ASSERT_TRUE(svc.running());
  }
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/sub-sources"))["sources"], nlohmann::json::array());
}

// A compressed answer is read decoded, and the cap counts what it expands
// to: a megabyte of gzip that would make a gibibyte ends at the cap, with
// no more than the cap and a little more held meanwhile.
TEST(SubscriptionBounds, AGzipBombEndsAtTheCap) {
  Provider provider;
  ServiceHarness svc = provider.start();
  START_OR_SKIP(svc);
  const int64_t cap = 16 * kMiB;
  const std::string bomb = testing::gzipOfZeros(1024 * kMiB);
  ASSERT_LT(static_cast<int64_t>(bomb.size()), 2 * kMiB);
  provider.subs->content(bomb, "gzip");
  const pid_t pid = svc.process().pid();
  const int64_t rss = testing::procStatusKiB(pid, "VmRSS");
  testing::resetPeak(pid);
  auto added = svc.call("POST", "/api/sub-sources", nlohmann::json{{"url", provider.subs->url("/sub")}}.dump());
  const int64_t rise = testing::peakRise(pid, rss);
  EXPECT_EQ(added.status, 400) << added.body.substr(0, 200);
  EXPECT_EQ(ServiceHarness::json(added),
            nlohmann::json(
                {{"error", strf("获取失败: Get \"%s\": 响应内容超过 %d 字节上限", provider.subs->url("/sub"), cap)}}));
  EXPECT_LE(rise, testing::riseBound(cap + 4 * kMiB)) << rise / 1024 << " KiB";

  // What the provider means to send arrives as sent.
  provider.subs->content(testing::compressBody("trojan://pw@127.0.0.1:1#一\n", testing::BodyEncoding::Gzip), "gzip");
  auto small = svc.call("POST", "/api/sub-sources", nlohmann::json{{"url", provider.subs->url("/sub")}}.dump());
  ASSERT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(ServiceHarness::json(small)["total"], 1);
}

// The most a source takes, in a body at the cap: 10,000 nodes whose names
// and links make up the bytes a source keeps, beside megabytes nobody
// reads. It is read, pinged and saved within the same peak.
TEST(SubscriptionBounds, TheLargestListASourceTakesStaysWithinTheBound) {
  Provider provider;
  ServiceHarness svc = provider.start();
  START_OR_SKIP(svc);
  const int bound = static_cast<int>(kMaxSubscriptionNodes);
  const size_t each = kMaxSubscriptionBytes / kMaxSubscriptionNodes;
  std::string nodes;
  for (int i = 0; i < bound; ++i) {
    const std::string head = strf("trojan://pw@127.0.0.1:%d#", static_cast<int64_t>(1000 + i % 60000));
    nodes += std::string(i ? "," : "") + R"({"link":")" + head + std::string(each / 2 - head.size(), 'n') + R"("})";
  }
  const int64_t cap = 16 * kMiB;
  const std::string head = R"({"version":1,"nodes":[)" + nodes + R"(],"pad":")";
  const std::string body = head + std::string(static_cast<size_t>(cap) - head.size() - 2, ' ') + R"("})";
  provider.subs->content(body);

  const pid_t pid = svc.process().pid();
  const int64_t rss = testing::procStatusKiB(pid, "VmRSS");
  testing::resetPeak(pid);
  auto added = svc.call("POST", "/api/sub-sources", nlohmann::json{{"url", provider.subs->url("/sub")}}.dump());
  const int64_t rise = testing::peakRise(pid, rss);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(ServiceHarness::json(added)["total"], bound);
  EXPECT_LE(rise, testing::riseBound(40 * kMiB)) << rise / 1024 << " KiB";
}

TEST(SubscriptionBounds, OverTheNodeBoundNothingIsStoredAndTheSourceSaysWhy) {
  Provider provider;
  ServiceHarness svc = provider.start();
  START_OR_SKIP(svc);
  const int bound = static_cast<int>(kMaxSubscriptionNodes);
  auto node = [](int i) { return strf("trojan://pw@127.0.0.1:%d#n%d", 10000 + i % 50000, static_cast<int64_t>(i)); };
  const std::string atBound = lines(bound, node);
  const std::string overBound = lines(bound + 1, node);

  provider.subs->content(atBound);
  auto added = svc.call("POST", "/api/sub-sources", nlohmann::json{{"url", provider.subs->url("/sub")}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(ServiceHarness::json(added)["total"], bound);

  provider.subs->content(overBound);
  auto refreshed = svc.call("POST", "/api/sub-sources/refresh", R"({"id":1})");
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_EQ(ServiceHarness::json(refreshed), nlohmann::json({{"error", tooMany(bound + 1)}}));
  nlohmann::json source = svc.data()["sub_sources"][0];
  EXPECT_EQ(source["nodes"].size(), static_cast<size_t>(bound)) << "the nodes stored before stay";
  EXPECT_EQ(source["last_error"], tooMany(bound + 1));
  EXPECT_EQ(ServiceHarness::json(svc.call("GET", "/api/sub-sources"))["sources"][0]["last_error"], tooMany(bound + 1));

  auto pasted = svc.call("POST", "/api/sub-sources/paste", nlohmann::json{{"content", overBound}}.dump());
  EXPECT_EQ(pasted.status, 400);
  EXPECT_EQ(ServiceHarness::json(pasted), nlohmann::json({{"error", tooMany(bound + 1)}}));
  auto byURL = svc.call("POST", "/api/sub-sources", nlohmann::json{{"url", provider.subs->url("/sub")}}.dump());
  EXPECT_EQ(ServiceHarness::json(byURL), nlohmann::json({{"error", tooMany(bound + 1)}}));
  EXPECT_EQ(svc.data()["sub_sources"].size(), 1u);
}

}  // namespace
}  // namespace korb
