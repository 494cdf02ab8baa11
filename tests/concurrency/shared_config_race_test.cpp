// Status requests and node tests read the settings while an apply moves a
// DNS port and an engine switch rewrites the engine and its path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/app/shared_config.h"

namespace korb {
namespace {

// A snapshot is whole and stays as it was taken, whatever is published
// meanwhile.
TEST(SharedConfigRace, ASnapshotNeverChangesUnderItsReader) {
  SharedConfig cfg;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      const bool clash = i % 2 == 0;
      cfg.update([&](Config& c) {
        c.proxyEngine = clash ? "clash" : "xray";
        c.xray.binPath = clash ? "/usr/bin/xray-under-clash" : "/usr/bin/xray";
      });
    }
    done = true;
  });
  int reads = 0;
  while (!done.load() || reads < 100) {
    const std::shared_ptr<const Config> snap = cfg.get();
    const std::string engine = snap->ActiveEngine();
    const std::string bin = snap->xray.binPath;
    ASSERT_EQ(bin, engine == "clash" ? "/usr/bin/xray-under-clash" : "/usr/bin/xray");
    std::this_thread::yield();
    ASSERT_EQ(snap->ActiveEngine(), engine);
    ASSERT_EQ(snap->xray.binPath, bin);
    ++reads;
  }
  writer.join();
}

// Writers that change different settings at the same time keep each
// other's changes: each works on the copy the last one published.
TEST(SharedConfigRace, ConcurrentWritersLoseNoChange) {
  SharedConfig cfg;
  const int32_t xrayBase = cfg.get()->xray.dnsPort, clashBase = cfg.get()->clash.dnsPort;
  constexpr int kRounds = 2000;
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) cfg.update([](Config& c) { ++c.xray.dnsPort; });
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) cfg.update([](Config& c) { ++c.clash.dnsPort; });
  });
  for (auto& w : writers) w.join();
  EXPECT_EQ(cfg.get()->xray.dnsPort, xrayBase + kRounds);
  EXPECT_EQ(cfg.get()->clash.dnsPort, clashBase + kRounds);
}

}  // namespace
}  // namespace korb
