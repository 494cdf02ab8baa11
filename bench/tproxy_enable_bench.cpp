// The whole transparent-proxy Enable with 50 device groups of 20 members
// (1,000 values: 25 groups of MACs, 25 of IPv4 addresses), once with
// nftables (one `nft -f` per family) and once with iptables (one command
// per rule, nft hidden). The process moves into a network namespace of its
// own first, so the rules never reach the machine's firewall; it needs root.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/command.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strf.h"
#include "core/system/logger.h"
#include "tproxy/transparent_proxy.h"

namespace {

using namespace korb;

std::string gToolDir;  // iptables-only PATH for the iptables run
std::string gSetupError;

bool runQuiet(const std::vector<std::string>& argv) {
  SystemCommandRunner r;
  auto res = r.run(Command{argv, std::nullopt, std::nullopt, std::chrono::seconds(10)});
  return res && res->ok();
}

void setUp() {
  if (::unshare(CLONE_NEWNET) != 0) {
    gSetupError = "cannot enter a network namespace of its own (needs root)";
    return;
  }
  if (!runQuiet({"ip", "link", "set", "lo", "up"}) || !runQuiet({"ip", "link", "add", "br-lan", "type", "bridge"}) ||
      !runQuiet({"ip", "link", "set", "br-lan", "up"})) {
    gSetupError = "cannot set up br-lan in the namespace";
    return;
  }
  char tmpl[] = "/tmp/tproxy-bench-XXXXXX";
  gToolDir = ::mkdtemp(tmpl);
  SystemCommandRunner r;
  for (const char* t : {"sh", "ip", "grep"}) {
    if (auto p = r.lookPath(t)) (void)::symlink(p->c_str(), (gToolDir + "/" + t).c_str());
  }
  (void)::symlink("/usr/sbin/iptables-nft", (gToolDir + "/iptables").c_str());
  (void)::symlink("/usr/sbin/ip6tables-nft", (gToolDir + "/ip6tables").c_str());
}

std::vector<DeviceGroup> fiftyGroups() {
  std::vector<DeviceGroup> groups;
  for (int g = 0; g < 50; ++g) {
    DeviceGroup d;
    d.id = g + 1;
    d.name = strf("组%d", g);
    d.enabled = true;
    std::vector<DeviceGroupMember> members;
    for (int m = 0; m < 20; ++m) {
      if (g < 25) {
        members.push_back({"", strf("02:00:00:00:%02x:%02x", g, m), ""});
      } else {
        members.push_back({strf("10.%d.%d.%d", g, m, 10), "", ""});
      }
    }
    d.members = std::move(members);
    groups.push_back(std::move(d));
  }
  return groups;
}

void runEnable(benchmark::State& state, const char* backend) {
  if (!gSetupError.empty()) {
    state.SkipWithError(gSetupError.c_str());
    return;
  }
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (std::string(backend) == "ipt") ::setenv("PATH", gToolDir.c_str(), 1);
  SharedConfig cfg;
  char root[] = "/tmp/tproxy-bench-root-XXXXXX";
  std::string rootDir = ::mkdtemp(root);
  (void)makeDirs(rootDir + "/tmp");  // where the rule files go
  TransparentProxy proxy(cfg, std::make_shared<Env>(nullptr, nullptr, rootDir));
  proxy.setEngine(backend);
  auto groups = fiftyGroups();
  for (auto _ : state) {
    auto st = proxy.Enable(groups);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  // A fallback would measure the other backend under this one's name.
  if (proxy.engine() != backend) state.SkipWithError("the backend changed during the run");
  proxy.Disable();
  ::setenv("PATH", savedPath.c_str(), 1);
}

void BM_EnableNft(benchmark::State& state) { runEnable(state, "nft"); }
void BM_EnableIptables(benchmark::State& state) { runEnable(state, "ipt"); }

BENCHMARK(BM_EnableNft)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EnableIptables)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The rules' log lines stay out of the figures.
  Logger quiet("/dev/null", 100);
  quiet.setEcho(nullptr);
  setProcessLogger(&quiet);
  setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setProcessLogger(nullptr);
  return 0;
}
