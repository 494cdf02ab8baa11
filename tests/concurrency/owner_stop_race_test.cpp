// The owner's stop against an apply on its way to the engine, on real
// threads (this folder also runs under ThreadSanitizer): whenever the stop
// lands, from before the apply looked whether the proxy is wanted to the
// middle of its engine start, the start ends at once and nothing runs
// afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/app/app_test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::AppSandbox;

TEST(OwnerStopRace, AStopAtAnyMomentEndsTheStartItMeets) {
  std::mt19937 rng(7);
  for (int run = 0; run < 200; ++run) {
    AppSandbox s;
    s.installEngineBinary();
    s.addNode("a");
    s.addGroup("g");
    // Held until cancelled: a start the stop does not reach ends only
    // after 10 s.
    s.kernel->holdStarts();
    s.kernel->honourCancel();
    App& app = s.make();

    Status applied;
    std::thread apply([&] { applied = app.applyConfig(); });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(app.StopProxy()) << run;
    const auto took = std::chrono::steady_clock::now() - began;
    apply.join();

    EXPECT_LT(took, 5s) << run << ": the stop waited out the start";
    EXPECT_FALSE(s.kernel->IsRunning()) << run;
    EXPECT_EQ(app.engineStatus(), (EngineStatus{kEngineStopped, ""})) << run;
    if (applied) {
      ADD_FAILURE() << run << ": the apply started the engine the owner stopped";
    } else if (applied.error().message() != kStartCancelled) {
      // Too late for the apply to begin at all: it found the proxy stopped,
      // or the stop at work, and was left for later (when nothing is left
      // to do).
      EXPECT_THAT(applied.error().message(), ::testing::AnyOf(App::kProxyStoppedText, App::kApplyQueued)) << run;
    }
    if (took >= 5s) break;
  }
}

}  // namespace
}  // namespace korb
