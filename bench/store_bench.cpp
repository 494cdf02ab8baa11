// Load and Save of a large data file (2,000 nodes, 50 device groups of 20
// members, 20 node groups, 10 subscriptions of 200 nodes, 5 custom
// policies), a read of all nodes, and a bare parse plus dump of the same
// file for scale. Prints the ratio of Load + Save to the bare parse + dump.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "core/store.h"

namespace {

using namespace korb;

std::string gDir;
std::string gPath;

void buildFile() {
  char tmpl[] = "/tmp/store-bench-XXXXXX";
  gDir = ::mkdtemp(tmpl);
  gPath = gDir + "/data.json";
  Store s(gPath, systemClock());
  for (int i = 0; i < 2000; ++i) {
    ProxyNode n;
    n.name = "香港 HK-" + std::to_string(i);
    n.protocol = "vless";
    n.link = "vless://0b4f8f6e-1c2d-4e5f-8a9b-" + std::to_string(100000000000 + i) + "@hk" + std::to_string(i) +
             ".example.com:443?security=reality&sni=www.example.com&fp=chrome&pbk=abcdefghijklmnopqrstuvwxyz&sid=0123"
             "#HK-" +
             std::to_string(i);
    n.enabled = i % 7 != 0;
    n.testResult = "ok";
    n.testIp = "203.0.113." + std::to_string(i % 250);
    n.pingLatency = 30 + i % 50;
    n.testLatency = 100 + i % 300;
    n.monthUpload = int64_t{1} << 33;
    n.totalDownload = int64_t{1} << 35;
    n.trafficMonth = "2024-05";
    s.AddNode(n);
  }
  for (int g = 0; g < 50; ++g) {
    DeviceGroup dg;
    dg.name = "组 " + std::to_string(g);
    dg.outboundTag = "proxy-" + std::to_string(g + 1);
    dg.policyId = 1 + g % 4;
    dg.enabled = true;
    for (int m = 0; m < 20; ++m) {
      dg.members.push_back({"192.168." + std::to_string(g) + "." + std::to_string(m + 2),
                            "aa:bb:cc:dd:" + std::to_string(10 + g) + ":" + std::to_string(10 + m), "设备"});
    }
    s.AddGroup(dg);
  }
  for (int g = 0; g < 20; ++g) {
    NodeGroup ng;
    ng.name = "balance " + std::to_string(g);
    ng.strategy = "leastLoad";
    ng.enabled = true;
    for (int k = 0; k < 10; ++k) ng.nodeIds.push_back(1 + g * 10 + k);
    s.AddNodeGroup(ng);
  }
  for (int src = 0; src < 10; ++src) {
    SubSource ss;
    ss.name = "机场 " + std::to_string(src);
    ss.url = "https://sub.example.org/api/v1/client/subscribe?token=" + std::to_string(src);
    ss.refreshIntervalMinutes = 60;
    for (int k = 0; k < 200; ++k) {
      SubNode sn;
      sn.name = "🇯🇵 Tokyo " + std::to_string(k);
      sn.protocol = "trojan";
      sn.link = "trojan://password" + std::to_string(k) + "@jp" + std::to_string(k) + ".example.net:443?sni=x#Tokyo";
      sn.testOk = true;
      sn.testResult = "ok";
      sn.connectLatency = 120;
      sn.latency = 120;
      sn.pingLatency = 40;
      sn.pingOk = true;
      ss.nodes.push_back(sn);
    }
    s.AddSubSource(ss);
  }
  for (int p = 0; p < 5; ++p) {
    CustomPolicy cp;
    cp.name = "策略 " + std::to_string(p);
    for (int r = 0; r < 10; ++r) {
      cp.rules.push_back(
          {"domain", "example" + std::to_string(r) + ".com,example.org", "proxy", "foreign", "", "", r + 1});
    }
    s.AddCustomPolicy(cp);
  }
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
