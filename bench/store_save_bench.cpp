// What one save of data.json costs a router with 2,000, 10,000 and 20,000
// nodes in use (the store of the engine benchmarks, engine_config_store.h):
// the rise of the resident size's high-water mark above the size before the
// save, and the save's time (encoding, writing, fsync and rename). Each save
// runs in a fresh process that has just loaded the file, as on a router
// after start-up, so memory freed earlier does not hide the save's own.
// Save: a change kept in memory, then Save as the loops call it. Update: a
// device group renamed through update, as the web API saves an edit.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/store/store.h"
#include "engine_config_store.h"
#include "proc_status.h"

namespace {

using namespace korb;

using bench::statusKB;

// One data file per size, made once; their directories.
std::map<int, std::string> gFiles;
std::vector<std::string> gDirs;

const std::string& dataFile(int nodes) {
  auto& path = gFiles[nodes];
  if (path.empty()) {
    char tmpl[] = "/tmp/store-save-bench-XXXXXX";
    gDirs.push_back(::mkdtemp(tmpl));
    path = gDirs.back() + "/data.json";
    // Made in a child, so the heap it takes is not lying free in the
    // processes the saves run in.
    const pid_t pid = ::fork();
    if (pid == 0) {
      Store s(path, systemClock());
      bench::fillStore(s, bench::makeStore(nodes));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return path;
}

struct Cost {
  long riseKB = 0;
  double ms = 0;
  bool ok = false;
};

// Loads the file in a child, then makes one save there.
Cost saveInChild(const std::string& path, bool update) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Cost c;
    {
      Store s(path, systemClock());
      c.ok = s.Load().has_value();
      const int32_t group = s.GetGroups().at(0).id;
      ::malloc_trim(0);
      if (!update) s.editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) { e.SetActivePolicyID(2); });
      std::ofstream("/proc/self/clear_refs") << "5";
      const long rss = statusKB("VmRSS");
      const auto t0 = std::chrono::steady_clock::now();
      Status st = update ? s.update([&](StoreEdit& e) -> Status {
        e.UpdateGroup(group, [](DeviceGroup& g) { g.name = "改名"; });
        return {};
      })
                         : s.Save();
      c.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      c.riseKB = statusKB("VmHWM") - rss;
      c.ok = c.ok && st.has_value();
    }
    (void)!::write(fds[1], &c, sizeof c);
    ::_exit(0);
  }
  ::close(fds[1]);
  Cost c;
  if (::read(fds[0], &c, sizeof c) != sizeof c) c.ok = false;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return c;
}

void run(benchmark::State& state, bool update) {
  const int nodes = static_cast<int>(state.range(0));
  const std::string& path = dataFile(nodes);
  long riseMax = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    Cost c = saveInChild(path, update);
    if (!c.ok) {
      state.SkipWithError("the save failed");
      return;
    }
    state.SetIterationTime(c.ms / 1e3);
    riseMax = std::max(riseMax, c.riseKB);
    ms.push_back(c.ms);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["rise_max_kB"] = static_cast<double>(riseMax);
  state.counters["ms_median"] = ms[ms.size() / 2];
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void BM_Save(benchmark::State& state) { run(state, false); }
void BM_Update(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Save)->Arg(2000)->Arg(10000)->Arg(20000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update)->Arg(2000)->Arg(10000)->Arg(20000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& dir : gDirs) std::filesystem::remove_all(dir);
  return 0;
}
