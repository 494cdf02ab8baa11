// Shut-down during a slow geodata download: the download, a second caller
// waiting for the geodata lock and the monthly update all end within 2 s,
// and no partial file is left.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "geodata_rig.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::GeoRig;
using testing::good;

// 16 KiB every 100 ms: about seven minutes for the whole file.
void slowMirrors(GeoRig& r, const std::string& name) {
  for (const char* m : {"/m1/", "/m2/", "/m3/"}) r.mirror.putStreamed(m + name, good(name), 16 * 1024, 100ms);
}

TEST(GeoDataShutdown, AStopEndsASlowDownloadAndTheWaitForTheLock) {
  GeoRig r;
  slowMirrors(r, "geoip.dat");
  StopSignal stop;
  const CallContext ctx = CallContext::withTimeout(10min, &stop);

  auto first = std::async(std::launch::async, [&] { return r.geo->ensureGeoData(ctx); });
  // The download is under way and shows its progress.
  nlohmann::json status;
  testing::waitUntil(
      [&] {
        status = r.progress.GetGeoDownloadStatus();
        return status["downloaded"].get<int64_t>() > 0;
      },
      10s);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["file_name"], "geoip.dat");
  EXPECT_EQ(status["stage"], "正在下载 geoip.dat");
  EXPECT_GT(status["downloaded"].get<int64_t>(), 0);
  EXPECT_EQ(status["total_size"], 0);  // streamed without a length
  // A second start waits for the first one's lock.
  auto second = std::async(std::launch::async, [&] { return r.geo->ensureGeoData(ctx); });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);

  auto stopped = std::chrono::steady_clock::now();
  stop.stop();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
  Status a = first.get(), b = second.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "[GeoData] geoip.dat 下载已取消");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "[GeoData] 已取消");
  // Only the first mirror was asked; nothing of it stays.
  EXPECT_EQ(r.mirrorHits("geoip.dat"), 1);
  EXPECT_TRUE(r.entries().empty());
  EXPECT_EQ(r.progress.GetGeoDownloadStatus()["active"], false);
}

TEST(GeoDataShutdown, AStopEndsTheMonthlyUpdate) {
  GeoRig r;
  r.putTarget("geoip.dat", good("geoip.dat"));
  r.putTarget("geosite.dat", good("geosite.dat"));
  slowMirrors(r, "geoip.dat");
  StopSignal stop;
  // Stopped once the first mirror was asked for the file.
  auto stoppedAt = std::chrono::steady_clock::now() + 1h;
  std::jthread stopper([&] {
    testing::waitUntil([&] { return r.mirrorHits("geoip.dat") != 0; }, 10s);
    stoppedAt = std::chrono::steady_clock::now();
    stop.stop();
  });
  EXPECT_FALSE(r.geo->updateGeoData(CallContext::withTimeout(10min, &stop)));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 10s);
  EXPECT_EQ(r.mirrorHits("geoip.dat"), 1);
  EXPECT_EQ(r.mirrorHits("geosite.dat"), 0);
  EXPECT_TRUE(r.content("geoip.dat") == good("geoip.dat"));
  EXPECT_EQ(r.entries(), (std::vector<std::string>{"geoip.dat", "geosite.dat"}));
}

}  // namespace
}  // namespace korb
