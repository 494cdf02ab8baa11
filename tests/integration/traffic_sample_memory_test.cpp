// The traffic loop of a router with 20,000 nodes in use, idle and with
// traffic moving, through the real Xray adapter: a stand-in engine that
// holds the proxy port, and whose statistics command prints both counters
// of every node, as the engine does with all of them in use. Samples taken
// by the loop's own tick on the test's clock raise the resident memory by
// about the sample itself (a tag and three counts per node), not by a copy
// of every node and of the answer, nor by one name per counter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/app/app_test_support.h"
#include "support/heap_in_use.h"
#include "support/peak_memory.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

constexpr int kNodes = 20000;

// What the engine's statistics command prints with every node in use: both
// counters of each node, with the value value(node, uplink) gives (none
// where 0). Written as it is made, so the test holds no copy of it.
void writeAnswer(const std::string& path, const std::function<int64_t(int, bool)>& value) {
  std::ofstream out(path, std::ios::trunc);
  out << "{\n    \"stat\": [";
  bool first = true;
  for (int i = 1; i <= kNodes; ++i) {
    for (const bool up : {true, false}) {
      out << (first ? "\n" : ",\n") << "        {\n            \"name\": \"outbound>>>[proxy-" << i << "]>>>traffic>>>"
          << (up ? "uplink" : "downlink") << "\"";
      if (const int64_t v = value(i, up); v != 0) out << ",\n            \"value\": " << v;
      out << "\n        }";
      first = false;
    }
  }
  out << "\n    ]\n}\n";
}

// A router of 20,000 enabled nodes whose engine (a stand-in that holds the
// proxy port) answers the statistics command with /answer.json, started.
struct LargeRouter {
  testing::EnginePortLock portLock;  // the engine's proxy port is fixed
  testing::AppSandbox sb;
  App* app = nullptr;

  void start() {
    testing::prepareXrayRouter(sb.root, sb.cfg, sb.root.at("/spawns"));
    ::unlink(sb.root.at("/usr/bin/xray").c_str());
    sb.root.write("/usr/bin/xray",
                  "#!/bin/sh\n"
                  "case \"$1\" in\n"
                  "version) echo 'Xray 26.1.23 (Xray, Penetrates Everything.) Custom (go1.24 linux/amd64)' ;;\n"
                  "run) exec python3 -c 'import socket, time\n"
                  "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "s.bind((\"127.0.0.1\", 10810)); s.listen(64)\n"
                  "while True: time.sleep(3600)' ;;\n"
                  "api) exec cat '" +
                      answer() +
                      "' ;;\n"
                      "*) exit 2 ;;\n"
                      "esac\n",
                  0755);
    sb.store->editUnsaved(Store::Unsaved::batched, [](StoreEdit& e) {
      for (int i = 1; i <= kNodes; ++i) {
        ProxyNode n;
        n.name = "节点" + std::to_string(i);
        n.protocol = "vless";
        n.link = "vless://0b4f8f6e-1c2d-4e5f-8a9b-5c6d7e8f9a0b@n" + std::to_string(i) +
                 ".example.com:443?security=tls&sni=n.example.com#N" + std::to_string(i);
        n.enabled = true;
        e.AddNode(n);
      }
      e.SetDefaultNode(1);
    });
    app = &sb.make();
    app->setKernel(std::make_shared<XrayManager>(&sb.cfg, XrayEngineDeps::forEnv(sb.env())));
    app->loadLocalPolicy();
    app->bindDefaultNodeToGroups();
    auto applied = app->applyConfig();
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    ASSERT_TRUE(app->kernel()->IsRunning());
  }
  std::string answer() const { return sb.root.at("/answer.json"); }
  ~LargeRouter() {
    if (app) app->StopProxy();
    ::unsetenv("XRAY_STANDIN_SPAWNS");
  }
};

TEST(TrafficSampleMemory, TwentyThousandIdleNodes) {
  LargeRouter r;
  writeAnswer(r.answer(), [](int, bool) -> int64_t { return 0; });
  r.start();
  if (HasFatalFailure()) return;
  App& app = *r.app;

  // The first sample names every tag to the history once and for all.
  app.trafficCollectTick();
  const pid_t self = ::getpid();
  for (int sample = 2; sample <= 5; ++sample) {
    r.sb.clock.advance(30s);
    testing::resetPeak(self);
    const int64_t rss = testing::procStatusKiB(self, "VmRSS");
    app.trafficCollectTick();
    const int64_t rise = testing::peakRise(self, rss);
    RecordProperty("rise_kib_sample_" + std::to_string(sample), static_cast<int>(rise / 1024));
    EXPECT_LT(rise, testing::riseBound(2 * testing::kMiB)) << "sample " << sample << " raised the peak by " << rise;
  }

  // The samples were read: every node has its zeros in the charts.
  ASSERT_EQ(app.traffic().GetRecent(0).size(), 5u);
  auto last = app.traffic().GetNodeHistory("proxy-" + std::to_string(kNodes), 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->at(0).total, 0);
}

// Every outbound has carried traffic, and every fifth one carries more at
// each sample. The memory a sample leaves behind and the peak it reaches
// stay within 2 MiB over four samples, and the nodes' totals are the
// engine's to the byte.
TEST(TrafficSampleMemory, TwentyThousandNodesEveryFifthMoving) {
  LargeRouter r;
  // The engine's totals at a sample: a node that moves adds to both
  // directions every time.
  auto counter = [](int sample, int node, bool up) -> int64_t {
    const int64_t base = up ? 1000 + node : 50000 + 3 * node;
    return node % 5 == 0 ? base + sample * (up ? 700 : 9000 + node) : base;
  };
  writeAnswer(r.answer(), [&](int node, bool up) { return counter(1, node, up); });
  r.start();
  if (HasFatalFailure()) return;
  App& app = *r.app;
  const pid_t self = ::getpid();

  app.trafficCollectTick();
  int64_t rss1 = 0, heap1 = 0;
  for (int sample = 2; sample <= 5; ++sample) {
    writeAnswer(r.answer(), [&](int node, bool up) { return counter(sample, node, up); });
    if (sample == 2) {
      rss1 = testing::procStatusKiB(self, "VmRSS") * 1024;
      heap1 = testing::heapInUse();
    }
    r.sb.clock.advance(30s);
    testing::resetPeak(self);
    const int64_t rss = testing::procStatusKiB(self, "VmRSS");
    app.trafficCollectTick();
    const int64_t rise = testing::peakRise(self, rss);
    RecordProperty("rise_kib_sample_" + std::to_string(sample), static_cast<int>(rise / 1024));
    EXPECT_LT(rise, testing::riseBound(2 * testing::kMiB)) << "sample " << sample << " raised the peak by " << rise;
  }
  // Built with AddressSanitizer, freed blocks wait in its quarantine and
  // count as resident: what stays is then the heap the allocator holds live.
#if defined(__SANITIZE_ADDRESS__)
  const int64_t swing = testing::heapInUse() - heap1;
  (void)rss1;
#else
  const int64_t swing = testing::procStatusKiB(self, "VmRSS") * 1024 - rss1;
  (void)heap1;
#endif
  RecordProperty("swing_kib", static_cast<int>(swing / 1024));
  EXPECT_LT(swing, 2 * testing::kMiB) << "from the end of sample 1 to the end of sample 5";

  for (const int id : {1, 5, 12345, kNodes}) {
    auto node = r.sb.store->GetNode(id);
    ASSERT_TRUE(node.has_value()) << id;
    EXPECT_EQ(node->totalUpload, counter(5, id, true)) << id;
    EXPECT_EQ(node->totalDownload, counter(5, id, false)) << id;
  }
  auto moving = app.traffic().GetNodeHistory("proxy-10", 1);
  ASSERT_TRUE(moving.has_value());
  EXPECT_EQ(moving->at(0).upload, 700);
  EXPECT_EQ(moving->at(0).download, 9010);
}

}  // namespace
}  // namespace korb
