// The traffic loop of a router with 20,000 nodes and nothing moving, through
// the real Xray adapter: a stand-in engine that holds the proxy port, and
// whose statistics command prints both counters of every node, as the engine
// does with all of them in use. Samples taken by the loop's own tick on the
// test's clock raise the resident memory by about the sample itself (a tag
// and three counts per node), not by a copy of every node and of the answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/app/app_test_support.h"
#include "support/peak_memory.h"
#include "xray_test_env.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

constexpr int kNodes = 20000;

std::string idleAnswer() {
  std::string out = "{\n    \"stat\": [";
  for (int i = 1; i <= kNodes; ++i) {
    for (const char* dir : {"uplink", "downlink"}) {
      out += out.back() == '[' ? "\n" : ",\n";
      out += "        {\n            \"name\": \"outbound>>>[proxy-" + std::to_string(i) + "]>>>traffic>>>" + dir +
             "\"\n        }";
    }
  }
  return out + "\n    ]\n}\n";
}

TEST(TrafficSampleMemory, TwentyThousandIdleNodes) {
  testing::EnginePortLock portLock;  // the engine's proxy port is fixed
  testing::AppSandbox sb;
  testing::prepareXrayRouter(sb.root, sb.cfg, sb.root.at("/spawns"));
  struct Unset {
    ~Unset() { ::unsetenv("XRAY_STANDIN_SPAWNS"); }
  } unset;
  sb.root.write("/answer.json", idleAnswer());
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
                    sb.root.at("/answer.json") +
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

  App& app = sb.make();
  app.setKernel(std::make_shared<XrayManager>(&sb.cfg, XrayEngineDeps::forEnv(sb.env())));
  app.loadLocalPolicy();
  app.bindDefaultNodeToGroups();
  auto applied = app.applyConfig();
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  ASSERT_TRUE(app.kernel()->IsRunning());

  // The first sample names every tag to the history once and for all.
  app.trafficCollectTick();
  const pid_t self = ::getpid();
  for (int sample = 2; sample <= 5; ++sample) {
    sb.clock.advance(30s);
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
  app.StopProxy();
}

}  // namespace
}  // namespace korb
