/*
 * Tests the board that download code writes to and the status route reads from. Each file has its
 * own record, opened by setGeoProgress, fed by the total and downloaded calls and dropped by
 * clearGeoProgress. The status shows one record at a time, the most recently started, and falls
 * back to an earlier one when that is cleared. With no record left it returns the idle object,
 * which has the same keys with empty values.
 */
#include "provisioning/download_progress.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

nlohmann::json idle() {
  return {{"active", false}, {"file_name", ""}, {"stage", ""}, {"downloaded", 0},
          {"total_size", 0}, {"percent", 0},    {"error", ""}};
}

TEST(DownloadProgress, Percent) {
  // The percentage is rounded down, so 999 of 1000 gives 99 and 100 appears only when every byte
  // has arrived. The result stays within 0 to 100 even for a negative count or an excess. The last
  // case, 3·2^32 of 6·2^32, needs 64-bit arithmetic to come out as 50.
  struct Case {
    int64_t downloaded, total, percent;
  } cases[] = {
      {0, 0, 0},         {500, 0, 0},  // no length declared: stays 0 while bytes arrive
      {0, 1000, 0},      {1, 1000, 0},
      {999, 1000, 99},   {1000, 1000, 100},
      {5000, 1000, 100},  // more than declared: capped
      {-5, 1000, 0},     {int64_t{3} << 32, int64_t{6} << 32, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadPercent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
  }
}

TEST(DownloadProgress, OneRecordPerFileTheLatestStageShows) {
  GeoDownloadProgress p;
  EXPECT_EQ(p.GetGeoDownloadStatus(), idle());

  // The last argument is the total size; 0 means not yet known, and setGeoProgressTotal supplies
  // it once the length is.
  p.setGeoProgress("geoip.dat", true, "正在下载 geoip.dat", 0);
  p.setGeoProgressTotal("geoip.dat", 2000);
  p.addGeoProgressDownloaded("geoip.dat", 500);
  EXPECT_EQ(p.GetGeoDownloadStatus(), (nlohmann::json{{"active", true},
                                                      {"file_name", "geoip.dat"},
                                                      {"stage", "正在下载 geoip.dat"},
                                                      {"downloaded", 500},
                                                      {"total_size", 2000},
                                                      {"percent", 25},
                                                      {"error", ""}}));

  // An upgrade starts meanwhile: it shows, and neither count disturbs the
  // other.
  p.setGeoProgress("xray-core", true, "正在下载 Xray-core 升级包", 0);
  p.addGeoProgressDownloaded("xray-core", 10);
  // geoip.dat is hidden at this point but still counts: 500 + 500 of 2000 is the 50 percent seen
  // after xray-core is cleared.
  p.addGeoProgressDownloaded("geoip.dat", 500);
  auto st = p.GetGeoDownloadStatus();
  EXPECT_EQ(st["file_name"], "xray-core");
  EXPECT_EQ(st["downloaded"], 10);
  p.clearGeoProgress("xray-core");
  st = p.GetGeoDownloadStatus();
  EXPECT_EQ(st["file_name"], "geoip.dat");
  EXPECT_EQ(st["downloaded"], 1000);
  EXPECT_EQ(st["percent"], 50);

  // An error stays until the next stage of the file.
  p.setGeoProgressError("geoip.dat", "HTTP状态码: 404");
  EXPECT_EQ(p.GetGeoDownloadStatus()["error"], "HTTP状态码: 404");
  EXPECT_EQ(p.GetGeoDownloadStatus()["downloaded"], 1000);
  // Starting a stage again resets the count as well as the error, so a retry does not add to the
  // bytes of the failed attempt.
  p.setGeoProgress("geoip.dat", true, "正在下载 geoip.dat", 0);
  EXPECT_EQ(p.GetGeoDownloadStatus()["error"], "");
  EXPECT_EQ(p.GetGeoDownloadStatus()["downloaded"], 0);

  // Records that are not kept take nothing.
  p.addGeoProgressDownloaded("mihomo", 7);
  p.setGeoProgressError("mihomo", "x");
  EXPECT_EQ(p.GetGeoDownloadStatus()["file_name"], "geoip.dat");

  p.clearGeoProgress("geoip.dat");
  EXPECT_EQ(p.GetGeoDownloadStatus(), idle());
}

TEST(DownloadProgress, TheServiceBoardAnswersTheStatusRoute) {
  // This board is shared by the whole process, so the record has to be cleared again or later
  // tests would see it.
  geoDownloadProgress().setGeoProgress("mihomo", true, "正在解压 Mihomo", 4096);
  EXPECT_EQ(GetGeoDownloadStatus()["stage"], "正在解压 Mihomo");
  EXPECT_EQ(GetGeoDownloadStatus()["total_size"], 4096);
  geoDownloadProgress().clearGeoProgress("mihomo");
  EXPECT_EQ(GetGeoDownloadStatus(), idle());
  // Keys in byte order, as the route writes them.
  EXPECT_EQ(GetGeoDownloadStatus().dump(),
            R"({"active":false,"downloaded":0,"error":"","file_name":"","percent":0,"stage":"","total_size":0})");
}

}  // namespace
}  // namespace korb
