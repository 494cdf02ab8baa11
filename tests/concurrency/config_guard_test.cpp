// Status requests read the Config while an engine switch rewrites it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app/config.h"

namespace korb {
namespace {

// A writer thread flips proxyEngine and xray.binPath inside one update while the main thread takes
// snapshots; a half-applied change would show as a path that does not belong to the engine.
TEST(ConfigGuard, ReadersSeeWholeChangesWhileAWriterSwitches) {
  Config cfg;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      bool clash = i % 2 == 0;
      cfg.update([&](Config& c) {
        c.proxyEngine = clash ? "clash" : "xray";
        c.xray.binPath = clash ? "/usr/bin/xray-under-clash" : "/usr/bin/xray";
      });
    }
    done = true;
  });
  int reads = 0;
  // The floor of 100 reads keeps the checks going when the writer finishes early.
  while (!done.load() || reads < 100) {
    Config snap = cfg.snapshot();
    bool clash = snap.ActiveEngine() == "clash";
    ASSERT_EQ(snap.xray.binPath, clash ? "/usr/bin/xray-under-clash" : "/usr/bin/xray");
    std::string bin = cfg.read([](const Config& c) { return c.xray.binPath; });
    ASSERT_FALSE(bin.empty());
    (void)cfg.ActiveBinPath();
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace korb
