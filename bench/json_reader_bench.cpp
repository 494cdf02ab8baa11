// What hostile documents cost the bounded JSON reader: the peak heap one
// read holds (every allocation of this program is counted) beside the
// document's size, for brackets nested to the end of a 16 MiB body, a wide
// member nobody keeps, a top-level list a request body refuses, and a
// subscription list of tiny links past the node bound. Nothing of what is
// dropped may show in the peak: it stays a small fraction of the text.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_reader.h"
#include "heap_counter.h"
#include "subscriptions/subscription_content.h"

namespace {

using namespace korb;
using namespace korb::bench;

std::string filled(std::string_view head, std::string_view unit, std::string_view tail, size_t size) {
  std::string text(head);
  text.reserve(size);
  while (text.size() + unit.size() + tail.size() <= size) text += unit;
  return text + std::string(tail);
}

void report(benchmark::State& state, const std::string& text, int64_t peak) {
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_text"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_ReadNestedToTheEnd(benchmark::State& state) {
  const std::string text = filled(R"({"nodes":)", "[", "", size_t{16} << 20);
  bool refused = false;
  const int64_t peak = peakHeapPerCall(state, [&] { refused = !jsonf::readText(text); });
  if (!refused) state.SkipWithError("a document past the bound was read");
  report(state, text, peak);
}
BENCHMARK(BM_ReadNestedToTheEnd)->Unit(benchmark::kMillisecond);

void BM_ReadSkippingAWideMember(benchmark::State& state) {
  const std::string text = filled(R"({"keep":1,"skip":[)", R"({"a":[1,2,3]},)", R"({}]})", size_t{4} << 20);
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) { return depth > 1 || key == "keep"; };
  size_t members = 0;
  const int64_t peak = peakHeapPerCall(state, [&] {
    auto doc = jsonf::readText(text, o);
    members = doc ? doc->size() : 0;
  });
  if (members != 1) state.SkipWithError("the wide member was built");
  report(state, text, peak);
}
BENCHMARK(BM_ReadSkippingAWideMember)->Unit(benchmark::kMillisecond);

void BM_ReadATopLevelListForItsSyntax(benchmark::State& state) {
  const std::string text = filled("[", "{},", "{}]", size_t{1} << 20);
  jsonf::ReadOptions o;
  o.topArrayElements = false;
  o.wholeText = false;
  const int64_t peak = peakHeapPerCall(state, [&] { benchmark::DoNotOptimize(jsonf::readText(text, o)); });
  report(state, text, peak);
}
BENCHMARK(BM_ReadATopLevelListForItsSyntax)->Unit(benchmark::kMillisecond);

void BM_SubscriptionListPastTheNodeBound(benchmark::State& state) {
  const std::string text = filled(R"({"version":1,"nodes":[)", R"({"link":"ss://a"},)", "{}]}", size_t{16} << 20);
  bool refused = false;
  const int64_t peak = peakHeapPerCall(state, [&] { refused = !parseSubscriptionContent(text); });
  if (!refused) state.SkipWithError("a list past the bound was taken");
  report(state, text, peak);
}
BENCHMARK(BM_SubscriptionListPastTheNodeBound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
