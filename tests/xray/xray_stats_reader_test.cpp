// The statistics answer read as it streams out of the engine's command: the
// same counters and the same refusals whatever pieces the text comes in, and
// an answer naming every outbound of a large router read without holding it.
#include "xray/xray_stats_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/files.h"
#include "base/json_reader.h"
#include "support/heap_in_use.h"
#include "support/test_support.h"
#include "xray/xray_traffic.h"

namespace korb {
namespace {

using Sorted = std::map<std::string, int64_t>;

// The outcome of a text fed in pieces of the given size (0: whole).
std::optional<Sorted> readInPieces(std::string_view text, size_t piece) {
  XrayStatsReader reader;
  if (piece == 0) {
    reader.feed(text);
  } else {
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
  }
  auto counters = reader.finish();
  if (!counters) return std::nullopt;
  return Sorted(counters->begin(), counters->end());
}

TEST(XrayStatsReader, AnyPiecesGiveWhatTheWholeTextGives) {
  struct Case {
    std::string text;
    std::optional<Sorted> want;  // none: refused
  };
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  std::vector<Case> cases = {
      // Xray's own layout, names with escapes, zeros and repeats.
      {"{\n    \"stat\": [\n        {\n            \"name\": \"outbound>>>[proxy-1]>>>traffic>>>uplink\",\n"
       "            \"value\": 98\n        },\n        {\n            \"name\": "
       "\"outbound>>>[proxy-1]>>>traffic>>>downlink\"\n        }\n    ]\n}\n",
       Sorted{{"outbound>>>[proxy-1]>>>traffic>>>uplink", 98}}},
      {R"({"stat":[{"name":"a\u003e\"b\\","value":-9223372036854775808},{"value":9223372036854775807,"name":"c"}]})",
       Sorted{{"a>\"b\\", INT64_MIN}, {"c", INT64_MAX}}},
      {R"({"stat":[{"name":"a","value":5},{"name":"a","value":0},{"name":"b","value":1,"value":2},null]})",
       Sorted{{"b", 2}}},
      // Members it does not read are checked and passed over.
      {R"({"x":{"stat":[{"name":"n","value":1}]},"stat":[{"name":"a","value":1,"extra":[1.5e-3,-0,true,null,"s"]}],)"
       R"("y":[[],{}]})",
       Sorted{{"a", 1}}},
      {R"({"stat":null})", Sorted{}},
      {"{}", Sorted{}},
      {R"( { "stat" : [ ] } )", Sorted{}},
      // Not JSON, or not this JSON.
      {"", std::nullopt},
      {"stat: < name: \"x\" value: 1 >", std::nullopt},
      {R"({"stat":[{"name":"x","value":"98"}]})", std::nullopt},
      {R"({"stat":[{"name":"x","value":1.5}]})", std::nullopt},
      {R"({"stat":[{"name":"x","value":9223372036854775808}]})", std::nullopt},
      {R"({"stat":[{"name":"x","value":01}]})", std::nullopt},
      {R"({"stat":[{"name":5}]})", std::nullopt},
      {R"({"stat":{"name":"x"}})", std::nullopt},
      {R"({"stat":[1]})", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {R"({"stat":[]}x)", std::nullopt},
      {R"({"stat":[]})"
       "\n{}",
       std::nullopt},
      {R"({"stat":[{"name":"a\x","value":1}]})", std::nullopt},
      {R"({"stat":[{"name":"a\u12G4","value":1}]})", std::nullopt},
      {"{\"stat\":[{\"name\":\"a\tb\",\"value\":1}]}", std::nullopt},
      {R"({"stat":[{"name":"a","value":1},]})", std::nullopt},
      {R"({"x":tru})", std::nullopt},
      {R"({"x":-})", std::nullopt},
      {R"({"x":1.})", std::nullopt},
      {R"({"stat":[{"name":"a","value":1})", std::nullopt},
      {"{\"x\":" + deep + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (size_t piece : {0, 1, 2, 7, 64}) {
      EXPECT_EQ(readInPieces(c.text, piece), c.want) << "pieces of " << piece;
    }
    // What the one reader of outside JSON refuses as text, this one does too.
    if (!jsonf::readText(c.text)) {
      EXPECT_FALSE(c.want.has_value());
    }
  }
}

// The answer of an engine with 20,000 nodes in use: two counters per node,
// every one listed, zero ones without a value, as the statistics command
// prints them.
std::string everyOutbound(int nodes, int64_t (*value)(int node, bool up)) {
  std::string out = "{\n    \"stat\": [";
  for (int i = 1; i <= nodes; ++i) {
    for (bool up : {true, false}) {
      out += i == 1 && up ? "\n" : ",\n";
      out += "        {\n            \"name\": \"outbound>>>[proxy-" + std::to_string(i) + "]>>>traffic>>>" +
             (up ? "uplink" : "downlink") + "\"";
      if (int64_t v = value(i, up); v != 0) out += ",\n            \"value\": " + std::to_string(v);
      out += "\n        }";
    }
  }
  return out + "\n    ]\n}\n";
}

// The system's runner, noting the most heap the process held while the
// command's output came in.
class PeakRunner : public CommandRunner {
 public:
  Result<CommandResult> run(const Command& cmd) override {
    Command watched = cmd;
    watched.onOutput = [this, inner = cmd.onOutput](std::string_view piece) {
      if (inner) inner(piece);
      note();
    };
    before_ = testing::heapInUse();
    peak_ = before_;
    auto res = real_.run(watched);
    note();
    return res;
  }
  std::optional<std::string> lookPath(const std::string& name) override { return real_.lookPath(name); }
  int64_t rise() const { return peak_ - before_; }

 private:
  void note() { peak_ = std::max(peak_, testing::heapInUse()); }
  SystemCommandRunner real_;
  int64_t before_ = 0;
  int64_t peak_ = 0;
};

// The system's runner with a minute for every command: the test of the
// largest answer is about its size, and a loaded machine streams 4 MiB
// through a sanitized reader slower than the query's own 5 s.
class Unhurried : public SystemCommandRunner {
 public:
  Result<CommandResult> run(const Command& cmd) override {
    Command slow = cmd;
    slow.timeout = std::chrono::minutes(1);
    return SystemCommandRunner::run(slow);
  }
};

class XrayStatsQuery : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string engine = dir.file("xray");

  // An engine whose statistics command prints the text.
  void answer(const std::string& text) {
    ASSERT_TRUE(writeFile(dir.file("answer.json"), text, 0644));
    ASSERT_TRUE(writeFile(engine, "#!/bin/sh\nexec cat '" + dir.file("answer.json") + "'\n", 0755));
  }
};

TEST_F(XrayStatsQuery, AnIdleLargeRouterIsReadWithoutHoldingTheAnswer) {
  // Three nodes moved; the answer still names all 40,000 counters.
  const std::string text =
      everyOutbound(20000, [](int node, bool up) -> int64_t { return node % 7000 == 1 ? (up ? 100 * node : 7) : 0; });
  ASSERT_GT(text.size(), size_t{3} << 20);
  answer(text);
  PeakRunner runner;
  auto counters = queryAllStatsViaCmd(runner, engine);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(Sorted(counters->begin(), counters->end()),
            (Sorted{{"outbound>>>[proxy-1]>>>traffic>>>uplink", 100},
                    {"outbound>>>[proxy-1]>>>traffic>>>downlink", 7},
                    {"outbound>>>[proxy-7001]>>>traffic>>>uplink", 700100},
                    {"outbound>>>[proxy-7001]>>>traffic>>>downlink", 7},
                    {"outbound>>>[proxy-14001]>>>traffic>>>uplink", 1400100},
                    {"outbound>>>[proxy-14001]>>>traffic>>>downlink", 7}}));
  EXPECT_LT(runner.rise(), 256 << 10) << "the answer is " << text.size() << " bytes";
}

TEST_F(XrayStatsQuery, AnAnswerLargerThanAnyOutputCapIsReadWhole) {
  // Every node moved: the answer runs past the 4 MiB the runner keeps of a
  // command's output.
  const std::string text = everyOutbound(20000, [](int node, bool up) -> int64_t { return up ? node : 2 * node; });
  ASSERT_GT(text.size(), size_t{4} << 20);
  answer(text);
  Unhurried runner;
  auto counters = queryAllStatsViaCmd(runner, engine);
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->size(), 40000u);
  EXPECT_EQ(counters->at("outbound>>>[proxy-1]>>>traffic>>>uplink"), 1);
  EXPECT_EQ(counters->at("outbound>>>[proxy-20000]>>>traffic>>>downlink"), 40000);
}

}  // namespace
}  // namespace korb
