// The largest answer of the editing API, GET /api/nodes with the 2,000 node
// store: as the service writes it (text straight from the store), against
// the way through a JSON value (a copy of the list, the value, its text).
#include <benchmark/benchmark.h>

#include "api/handler_support.h"
#include "api/json_response.h"
#include "base/clock.h"
#include "large_store.h"

namespace {

using namespace korb;

Store& largeStore() {
  static Store* s = [] {
    // Held in memory only: the answers are read from it, and nothing may
    // be written outside the bench's own files.
    auto* store = new Store("/nonexistent/data.json", systemClock(),
                            [](const std::string&, const std::string&) { return Status{}; });
    bench::fillLargeStore(*store);
    return store;
  }();
  return *s;
}

void BM_NodesCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(largeStore().GetNodes());
}
BENCHMARK(BM_NodesCopy)->Unit(benchmark::kMillisecond);

void BM_NodesValue(benchmark::State& state) {
  auto nodes = largeStore().GetNodes();
  for (auto _ : state) benchmark::DoNotOptimize(recordList(nodes));
}
BENCHMARK(BM_NodesValue)->Unit(benchmark::kMillisecond);

void BM_NodesText(benchmark::State& state) {
  auto value = nlohmann::ordered_json{{"nodes", recordList(largeStore().GetNodes())}};
  for (auto _ : state) benchmark::DoNotOptimize(encodeJSON(value));
}
BENCHMARK(BM_NodesText)->Unit(benchmark::kMillisecond);

void BM_NodesAnswer(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::ordered_json{{"nodes", recordList(largeStore().GetNodes())}};
    benchmark::DoNotOptimize(encodeJSON(value));
  }
}
BENCHMARK(BM_NodesAnswer)->Unit(benchmark::kMillisecond);

void BM_NodesAsWritten(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        largeStore().Read([](const StoreData& d) { return encodeAnswerList(d.nodes, R"({"nodes":)"); }));
  }
}
BENCHMARK(BM_NodesAsWritten)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
