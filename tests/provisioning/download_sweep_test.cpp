// What killed downloads leave behind: cleared at start and before the next
// download of the same file, while downloads in progress keep theirs.
#include "provisioning/download_sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "geodata_rig.h"
#include "provisioning/engine_release.h"
#include "provisioning/staged_file.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::CapturedLog;
using testing::TempRoot;

// A staging folder as a download killed half-way leaves it.
void leftBehind(const TempRoot& root, const std::string& folder, const std::string& file) {
  root.write(folder + "/" + file, std::string(64 * 1024, 'k'));
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DownloadSweep, ClearsWhatKilledDownloadsLeftButNoDownloadInProgress) {
  TempRoot root;
  leftBehind(root, "/tmp/tandu-proxy/geodata/.geosite.dat.part-Ab3dEf", "geosite.dat");
  leftBehind(root, "/tmp/tandu-proxy/geodata/.geoip.dat.part-Zz9yX1", "geoip.dat");
  leftBehind(root, "/tmp/.tandu-proxy-update.ipk.part-q1w2e3", "tandu-proxy-update.ipk");
  leftBehind(root, "/tmp/.mihomo-download.gz.part-r4t5y6", "mihomo-download.gz");
  leftBehind(root, "/tmp/xray-upgrade/.Xray-linux-64.zip.part-u7i8o9", "Xray-linux-64.zip");
  root.write("/tmp/xray-upgrade/xray", "half an engine");
  // Names that are not staging folders of ours stay.
  root.write("/tmp/tandu-proxy/geodata/geoip.dat", "installed");
  root.write("/tmp/.other-tool.part-abcdef/x", "someone else's");
  root.write("/tmp/.tandu-proxy-update.ipk.part-toolong7/x", "not mkdtemp's");
  // A link with a staging folder's name is no folder of ours: it stays, and
  // what it points at is untouched.
  root.write("/keep/file", "kept");
  ASSERT_EQ(::symlink(root.at("/keep").c_str(), root.at("/tmp/.tandu-proxy-update.apk.part-L1nk00").c_str()), 0);
  // Builds staged beside the engines by a check that never finished.
  root.write("/usr/bin/xray.new", std::string(64 * 1024, 'x'));
  root.write("/usr/bin/clash-meta.new", std::string(64 * 1024, 'm'));
  // Not an engine's, or not a file: they stay.
  root.write("/usr/bin/curl.new", "someone else's");
  ASSERT_TRUE(makeDirs(root.at("/usr/sbin"), 0755));
  ASSERT_EQ(::symlink(root.at("/keep/file").c_str(), root.at("/usr/sbin/xray.new").c_str()), 0);
  // A download in progress.
  auto live = StagedFile::create(root.at("/tmp/tandu-proxy/geodata/geosite.dat"));
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(live->write("in progress"));

  CapturedLog log;
  EXPECT_EQ(removeInterruptedDownloads(*root.env()), 7);
  EXPECT_TRUE(log.contains("[下载] 已删除中断升级留下的 " + root.at("/usr/bin/xray.new")));
  EXPECT_TRUE(log.contains("[下载] 已删除中断升级留下的 " + root.at("/usr/bin/clash-meta.new")));
  EXPECT_EQ(testing::dirEntries(root.at("/usr/bin")), (std::vector<std::string>{"curl.new"}));
  EXPECT_EQ(root.read("/usr/sbin/xray.new"), "kept");
  const auto geodata = testing::dirEntries(root.at("/tmp/tandu-proxy/geodata"));
  EXPECT_EQ(geodata.size(), 2u) << "the installed file and the live download only";
  EXPECT_TRUE(has(geodata, "geoip.dat"));
  EXPECT_TRUE(fileExists(live->path()));
  const auto tmp = testing::dirEntries(root.at("/tmp"));
  EXPECT_FALSE(has(tmp, "xray-upgrade"));
  EXPECT_FALSE(has(tmp, ".tandu-proxy-update.ipk.part-q1w2e3"));
  EXPECT_FALSE(has(tmp, ".mihomo-download.gz.part-r4t5y6"));
  EXPECT_TRUE(has(tmp, ".other-tool.part-abcdef"));
  EXPECT_TRUE(has(tmp, ".tandu-proxy-update.ipk.part-toolong7"));
  EXPECT_TRUE(has(tmp, ".tandu-proxy-update.apk.part-L1nk00"));
  EXPECT_EQ(root.read("/keep/file"), "kept");

  // An upgrade that runs keeps its work directory and the build it checks.
  root.write("/tmp/xray-upgrade/xray", "half an engine");
  root.write("/usr/bin/xray.new", "being checked");
  {
    auto upgrading = tryLockEngineBinaries();
    ASSERT_TRUE(upgrading.owns_lock());
    EXPECT_EQ(removeInterruptedDownloads(*root.env()), 0);
  }
  EXPECT_EQ(root.read("/tmp/xray-upgrade/xray"), "half an engine");
  EXPECT_EQ(root.read("/usr/bin/xray.new"), "being checked");
  // Once the download is over, its folder is gone with it.
  ASSERT_TRUE(live->commit(0644));
  EXPECT_EQ(root.read("/tmp/tandu-proxy/geodata/geosite.dat"), "in progress");
  EXPECT_EQ(testing::dirEntries(root.at("/tmp/tandu-proxy/geodata")).size(), 2u);
}

TEST(DownloadSweep, TheNextDownloadOfAFileClearsItsLeftovers) {
  testing::GeoRig r;
  leftBehind(r.root, "/tmp/tandu-proxy/geodata/.geoip.dat.part-Ab3dEf", "geoip.dat");
  leftBehind(r.root, "/tmp/tandu-proxy/geodata/.geoip.dat.part-Gh5iJk", "geoip.dat");
  r.mirror.put("/m1/geoip.dat", testing::good("geoip.dat"));
  r.mirror.put("/m1/geosite.dat", testing::good("geosite.dat"));
  ASSERT_TRUE(r.geo->ensureGeoData(testing::aMinute()));
  EXPECT_EQ(r.entries(), (std::vector<std::string>{"geoip.dat", "geosite.dat"}));
  EXPECT_TRUE(r.log.contains("[下载] 已清理 2 处中断下载的残留: " + r.target("geoip.dat")));
}

}  // namespace
}  // namespace korb
