// The monthly update: a file is replaced only by a valid download with other
// content; everything else leaves the old file.
#include <gtest/gtest.h>

#include <filesystem>

#include "geodata_rig.h"

namespace korb {
namespace {

using testing::GeoRig;
using testing::good;

// Every case prepares only geosite.dat on the mirrors, so geoip.dat always fails to download. The
// last case still expects true: one replaced file is enough, whatever happened to the other.
TEST(UpdateGeoData, ReplacesOnlyWithAValidDifferentFile) {
  const std::string newer = testing::enhancedGeoSite("NEWER");
  struct Case {
    const char* name;
    std::function<void(GeoRig&)> mirrors;
    bool replaced;
    std::string content;  // of geosite.dat afterwards
    std::vector<std::string> logs;
  } cases[] = {
      {"the same file again",
       [](GeoRig& r) { r.mirror.put("/m1/geosite.dat", good("geosite.dat")); },
       false,
       good("geosite.dat"),
       {"[GeoUpdate] geosite.dat 无变化，跳过"}},
      {"a download that is not the enhanced edition",
       [](GeoRig& r) { r.mirror.put("/m1/geosite.dat", "small"); },
       false,
       good("geosite.dat"),
       {"[GeoUpdate] geosite.dat 未通过增强版校验 (size=5)，跳过"}},
      {"no mirror answers",
       [](GeoRig&) {},
       false,
       good("geosite.dat"),
       {"[GeoUpdate] 下载失败: HTTP状态码: 404, 尝试下一个地址", "[GeoUpdate] geosite.dat 所有下载地址均失败，跳过"}},
      {"a newer valid file behind a failing mirror",
       [&](GeoRig& r) {
         // Both mirrors serve the same bytes. Only the digest of 64 times "f" beside the first one
         // makes that download fail, so the update has to go on to /m2.
         r.mirror.put("/m1/geosite.dat", newer);
         r.mirror.put("/m1/geosite.dat.sha256sum", std::string(64, 'f') + "  geosite.dat\n");
         r.mirror.putWithDigest("/m2/geosite.dat", newer);
       },
       true,
       newer,
       {"[GeoUpdate] 下载失败: SHA-256 校验失败: 期望 ffff",
        "[GeoUpdate] geosite.dat 已更新 (" + std::to_string(newer.size()) + " bytes)"}},
  };
  for (const auto& c : cases) {
    // A rig of its own for each case keeps mirrors, log and files of one case out of the next.
    GeoRig r;
    r.putTarget("geoip.dat", good("geoip.dat"));
    r.putTarget("geosite.dat", good("geosite.dat"));
    c.mirrors(r);
    EXPECT_EQ(r.geo->updateGeoData(testing::aMinute()), c.replaced) << c.name;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole databases.
    EXPECT_TRUE(r.content("geosite.dat") == c.content) << c.name;
    for (const auto& line : c.logs) EXPECT_TRUE(r.log.contains(line)) << c.name << ": " << line;
    EXPECT_TRUE(r.log.contains("[GeoUpdate] 正在检查更新: geoip.dat")) << c.name;
    EXPECT_TRUE(r.log.contains("[GeoUpdate] geoip.dat 所有下载地址均失败，跳过")) << c.name;
    // Refused and failed downloads must not leave staging files beside the two targets.
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"geoip.dat", "geosite.dat"})) << c.name;
    // The monthly update reports no progress.
    EXPECT_TRUE(r.progress.GetGeoDownloadStatus()["file_name"] == "") << c.name;
  }
}

// Follows one link through three steps: an update with equal content, an update with newer
// content, and another start.
TEST(UpdateGeoData, ALinkedPersistentCopyIsReplacedByAFileAndStaysAsItWas) {
  GeoRig r;
  r.putTarget("geoip.dat", good("geoip.dat"));
  r.root.write("/usr/share/v2ray/geosite.dat", good("geosite.dat"));
  ASSERT_TRUE(r.geo->ensureGeoData(testing::aMinute()));
  ASSERT_TRUE(r.isLink("geosite.dat"));

  // The same content through the link: nothing to do.
  r.mirror.put("/m1/geosite.dat", good("geosite.dat"));
  // The comparison reads through the link, so equal content leaves the link in place instead of
  // turning it into a file that takes up space in the geodata directory.
  EXPECT_FALSE(r.geo->updateGeoData(testing::aMinute()));
  EXPECT_TRUE(r.isLink("geosite.dat"));

  const std::string newer = testing::enhancedGeoSite("NEWER");
  r.mirror.put("/m1/geosite.dat", newer);
  EXPECT_TRUE(r.geo->updateGeoData(testing::aMinute()));
  // The update replaces the link itself. Writing through it would change the copy under
  // /usr/share/v2ray, which the check two lines below rules out.
  EXPECT_FALSE(r.isLink("geosite.dat"));
  EXPECT_TRUE(r.content("geosite.dat") == newer);
  EXPECT_TRUE(r.root.read("/usr/share/v2ray/geosite.dat") == good("geosite.dat"));
  // The next start keeps the newer file rather than linking the old copy.
  ASSERT_TRUE(r.geo->ensureGeoData(testing::aMinute()));
  // The old copy on disk is still a valid candidate, but a valid target with other content wins
  // over it. Otherwise each start would undo the update.
  EXPECT_FALSE(r.isLink("geosite.dat"));
  EXPECT_TRUE(r.content("geosite.dat") == newer);
}

}  // namespace
}  // namespace korb
