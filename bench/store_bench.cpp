// Load and Save of a large data file (2,000 nodes, 50 device groups of 20
// members, 20 node groups, 10 subscriptions of 200 nodes, 5 custom
// policies), one node edit saved through an update, a read of all nodes, and
// a bare parse plus dump of the same file for scale. Prints the ratio of Load + Save to the bare parse + dump.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/store/store.h"
#include "large_store.h"

namespace {

using namespace korb;

std::string gDir;
std::string gPath;

void buildFile() {
  char tmpl[] = "/tmp/store-bench-XXXXXX";
  gDir = ::mkdtemp(tmpl);
  gPath = gDir + "/data.json";
  Store s(gPath, systemClock());
  bench::fillLargeStore(s);
  if (auto st = s.Save(); !st) {
    std::fprintf(stderr, "save failed: %s\n", st.error().message().c_str());
    std::exit(1);
  }
}

void BM_Load(benchmark::State& state) {
  for (auto _ : state) {
    Store s(gPath, systemClock());
    auto st = s.Load();
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  Store s(gPath, systemClock());
  (void)s.Load();
  for (auto _ : state) {
    auto st = s.Save();
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// An edit as the routes make it: one node changed and the file written in
// one update. Against BM_Save, what remembering the change for a failed
// write costs.
void BM_UpdateOneNode(benchmark::State& state) {
  Store s(gPath, systemClock());
  (void)s.Load();
  const int32_t id = s.GetNodes().at(1000).id;
  int round = 0;
  for (auto _ : state) {
    auto st = s.update([&](StoreEdit& e) -> Status {
      e.UpdateNode(id, [&](ProxyNode& n) { n.name = "节点 " + std::to_string(++round); });
      return {};
    });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_UpdateOneNode)->Unit(benchmark::kMillisecond);

// The encoding part of Save alone, without the disk.
void BM_Encode(benchmark::State& state) {
  Store s(gPath, systemClock());
  (void)s.Load();
  StoreData d = s.Read([](const StoreData& data) { return data; });
  for (auto _ : state) benchmark::DoNotOptimize(encodeStoreData(d));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_GetNodes(benchmark::State& state) {
  Store s(gPath, systemClock());
  (void)s.Load();
  for (auto _ : state) benchmark::DoNotOptimize(s.GetNodes());
}
BENCHMARK(BM_GetNodes)->Unit(benchmark::kMillisecond);

// Load and Save together at 200, 2,000 and 10,000 nodes: the time per node
// must stay flat.
void BM_LoadSaveBySize(benchmark::State& state) {
  char tmpl[] = "/tmp/store-bench-size-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/data.json";
  {
    Store s(path, systemClock());
    bench::fillLargeStore(s, static_cast<int>(state.range(0)));
    if (auto st = s.Save(); !st) state.SkipWithError(st.error().message().c_str());
  }
  for (auto _ : state) {
    Store s(path, systemClock());
    auto st = s.Load();
    if (st) st = s.Save();
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  state.SetComplexityN(state.range(0));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadSaveBySize)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_BareParseDump(benchmark::State& state) {
  std::string text = *readFile(gPath);
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(j.dump(2));
  }
}
BENCHMARK(BM_BareParseDump)->Unit(benchmark::kMillisecond);

double medianMs(const std::function<void()>& fn, int runs = 15) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  buildFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::string text = *readFile(gPath);
  Store loaded(gPath, systemClock());
  (void)loaded.Load();
  StoreData data = loaded.Read([](const StoreData& d) { return d; });
  double load = medianMs([] {
    Store s(gPath, systemClock());
    (void)s.Load();
  });
  double save = medianMs([&] { (void)loaded.Save(); });
  double encode = medianMs([&] { benchmark::DoNotOptimize(encodeStoreData(data)); });
  double bare = medianMs([&] { benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text).dump(2)); });
  std::printf("file %zu bytes; median ms: load %.1f, save %.1f (encode %.1f), bare parse+dump %.1f\n", text.size(),
              load, save, encode, bare);
  std::printf("load+save %.1f ms, ratio to bare %.2f; load+encode %.1f ms, ratio %.2f\n", load + save,
              (load + save) / bare, load + encode, (load + encode) / bare);
  std::filesystem::remove_all(gDir);
  return 0;
}
