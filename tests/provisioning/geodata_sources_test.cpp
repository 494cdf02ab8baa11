// ensureGeoData on a disk directory: each source in its turn (persistent
// copy, the target itself, the search directories, the package stand-in,
// the mirrors) and the texts of its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/app/config.h"
#include "geodata_rig.h"
#include "support/forked.h"
#include "support/release_server.h"

namespace korb {
namespace {

using testing::GeoRig;
using testing::good;

// The standard edition: a list the engines read, with the marker, but small.
const std::string kStandard =
    testing::encodeGeoSiteList({{"GEOLOCATION-!CN", {{testing::GeoSiteDomain::Domain, "example.com"}}}});

// Each case starts with a ready geoip.dat and sets up where geosite.dat can come from. The counts
// matter as much as the content: they show that a source further down the order was not touched
// once an earlier one had served.
TEST(EnsureGeoData, EachSourceInItsTurn) {
  struct Case {
    const char* name;
    std::function<void(GeoRig&)> setup;
    bool link;                      // geosite.dat ends as a link
    std::string content;            // of geosite.dat afterwards
    std::vector<std::string> logs;  // lines that must be there
    // Counts requests for the file itself over the three addresses; a request for its .sha256sum
    // is a different path.
    int mirrorHits = 0;             // geosite.dat requests
    // Two stands for one opkg update and one opkg install, the pair that is run when no file was
    // found.
    size_t opkgCalls = 0;
  };
  const std::string& site = good("geosite.dat");
  std::vector<Case> cases = {
      {"a persistent copy is linked",
       [](GeoRig& r) { r.root.write("/usr/share/v2ray/geosite.dat", good("geosite.dat")); },
       true,
       site,
       {"[GeoData] geosite.dat ✓ 复用系统增强版文件，不再保留 tmpfs 副本"}},
      {"a valid target with other content is kept instead",
       [](GeoRig& r) {
         r.root.write("/usr/share/v2ray/geosite.dat", good("geosite.dat"));
         // Valid but different from the persistent copy, so the content shows which of the two
         // won.
         r.putTarget("geosite.dat", testing::enhancedGeoSite("NEWER"));
       },
       false,
       testing::enhancedGeoSite("NEWER"),
       {"[GeoData] geosite.dat ✓ 增强版已就绪 ("}},
      {"a standard target is replaced from a packed copy",
       [&](GeoRig& r) {
         r.putTarget("geosite.dat", kStandard);
         r.root.write("/etc/tandu-proxy/geosite.dat.gz", testing::gzipCompressed(good("geosite.dat")));
       },
       false,
       site,
       {"[GeoData] geosite.dat ✓ 已从 ", "[GeoData] geosite.dat ✓ 已用 IPK/系统增强版替换旧缓存 ("}},
      {"an unpacked copy that is not valid gives way to a download",
       [](GeoRig& r) {
         // Once unpacked, this copy is a file that exists but fails the check. The packages are
         // therefore not tried, and the run goes straight to the mirrors: one request, no opkg
         // call.
         r.root.write("/usr/share/xray/geosite.dat.gz", testing::gzipCompressed("small"));
         r.mirror.put("/m1/geosite.dat", good("geosite.dat"));
       },
       false,
       site,
       {"[GeoData] geosite.dat 未通过增强版校验，需要更新", "[GeoData] geosite.dat ✓ 增强版已下载 (6.0MB)"},
       1},
      {"nothing anywhere: the packages, then a copy of what they brought",
       [](GeoRig& r) {
         r.root.write("/pkg/geosite.dat", good("geosite.dat"));
         // Only install does something here; update matches no branch and succeeds. The search
         // directory does not exist yet, so it has to be made before the copy.
         r.runner->script("opkg", "case \"$1\" in install) mkdir -p " + r.root.at("/usr/share/v2ray") + " && cp " +
                                      r.root.at("/pkg/geosite.dat") + " " + r.root.at("/usr/share/v2ray/") +
                                      " ;; esac");
       },
       false,
       site,
       {"[GeoData] geosite.dat 未找到，尝试 opkg 安装", "[GeoData] geosite.dat ✓ 已从 "},
       0,
       2},
      {"the mirrors in order: a 404, an invalid file, then a valid one",
       [](GeoRig& r) {
         // Nothing is served at /m1, which gives the 404, and the size alone does not save the
         // file at /m2. With the good one at /m3 that makes three requests.
         r.mirror.put("/m2/geosite.dat", std::string(7u << 20, 'z'));  // big enough, no marker
         r.mirror.putWithDigest("/m3/geosite.dat", good("geosite.dat"));
       },
       false,
       site,
       {"[GeoData] geosite.dat 未找到，尝试 opkg 安装", "[GeoData] 正在下载增强版 geosite.dat",
        "[GeoData] 尝试: https://127.0.0.1:", "[GeoData] 失败: HTTP状态码: 404",
        "[GeoData] 下载的文件未通过增强版校验，跳过", "[GeoData] geosite.dat ✓ 增强版已下载 (6.0MB)"},
       3,
       2},
      {"a download whose digest does not match is not used",
       [](GeoRig& r) {
         r.mirror.put("/m1/geosite.dat", good("geosite.dat"));
         // The file itself is good, so only the digest beside it can make the run go on to /m2,
         // which explains the two requests.
         r.mirror.put("/m1/geosite.dat.sha256sum", std::string(64, '0') + "  geosite.dat\n");
         r.mirror.put("/m2/geosite.dat", good("geosite.dat"));
       },
       false,
       site,
       {"[GeoData] 失败: SHA-256 校验失败: 期望 0000", "[GeoData] geosite.dat ✓ 增强版已下载 (6.0MB)"},
       2,
       2},
      {"a standard target and no mirror: kept with a warning",
       [](GeoRig& r) { r.putTarget("geosite.dat", kStandard); },
       false,
       kStandard,
       {"[GeoData] geosite.dat 未通过增强版校验 (0.0MB)，需要更新",
        "[GeoData] ⚠ geosite.dat 增强版下载失败，继续使用标准版"},
       3},
  };
  for (auto& c : cases) {
    GeoRig r;
    // Being ready already, geoip.dat causes no downloads or commands, so the counts below belong
    // to geosite.dat alone.
    r.putTarget("geoip.dat", good("geoip.dat"));
    c.setup(r);
    auto st = r.geo->ensureGeoData(testing::aMinute());
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(r.isLink("geosite.dat"), c.link) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two files of several
    // megabytes.
    EXPECT_TRUE(r.content("geosite.dat") == c.content) << c.name;
    for (const auto& line : c.logs) EXPECT_TRUE(r.log.contains(line)) << c.name << ": " << line;
    EXPECT_EQ(r.mirrorHits("geosite.dat"), c.mirrorHits) << c.name;
    EXPECT_EQ(r.runner->calls().size(), c.opkgCalls) << c.name;
    EXPECT_TRUE(r.log.contains("[GeoData] geoip.dat ✓ 增强版已就绪 (" + r.target("geoip.dat") + ", 6.0MB)")) << c.name;
    // Nothing but the two files stays in the directory.
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"geoip.dat", "geosite.dat"})) << c.name;
    EXPECT_EQ(r.progress.GetGeoDownloadStatus()["active"], false) << c.name;
  }
}

TEST(EnsureGeoData, AMissingFileThatCannotBeHadStopsAtThatFile) {
  // The order is fixed: geoip.dat is handled first, and its failure ends the run before
  // geosite.dat is looked at or even logged.
  GeoRig r;
  r.runner->script("opkg", "echo 'Failed to download the package list' >&2; exit 1");
  auto st = r.geo->ensureGeoData(testing::aMinute());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");
  EXPECT_EQ(r.mirrorHits("geoip.dat"), 3);
  EXPECT_EQ(r.mirrorHits("geosite.dat"), 0);
  EXPECT_FALSE(r.log.contains("geosite.dat"));
  // The packages were tried, and their failures are on record.
  EXPECT_EQ(r.runner->calls(), (std::vector<std::vector<std::string>>{
                                   {"opkg", "update"}, {"opkg", "install", "v2ray-geoip", "v2ray-geosite"}}));
  EXPECT_TRUE(r.log.contains("[依赖] opkg update 失败: exit status 1 Failed to download the package list"));
  EXPECT_TRUE(r.log.contains("[GeoData] opkg install v2ray-geoip v2ray-geosite 失败: exit status 1"));
  EXPECT_TRUE(r.entries().empty());

  // An empty file is no database either.
  r.putTarget("geoip.dat", "");
  st = r.geo->ensureGeoData(testing::aMinute());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");
}

TEST(EnsureGeoData, ADirectoryThatCannotBeMadeIsTheError) {
  GeoRig r;
  // A plain file in the middle of the path makes creating the directory fail, even for root.
  r.root.write("/tmp/tandu-proxy", "a file where the directory belongs");
  auto st = r.geo->ensureGeoData(testing::aMinute());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(r.root.at("/tmp/tandu-proxy")), std::string::npos) << st.error().message();
}

// The file is left alone, as before, but the log says why nothing better
// came. Root reads any file, so the check runs as nobody in a child.
TEST(EnsureGeoData, AnUnreadableTargetIsLoggedAndKept) {
  GeoRig r;
  r.putTarget("geoip.dat", kStandard);
  r.putTarget("geosite.dat", good("geosite.dat"));
  ASSERT_EQ(::chmod(r.target("geoip.dat").c_str(), 0), 0);
  // The sandbox directories must let another user pass through, or the open would fail on a
  // directory and not on the file's own mode.
  for (const std::string& dir : {r.root.path(), r.root.at("/tmp"), r.root.at("/tmp/tandu-proxy"), r.dir()}) {
    ::chmod(dir.c_str(), 0755);
  }
  static constexpr const char* kNoNobody = "cannot become nobody";
  auto asNobody = []() -> std::string {
    if (::geteuid() != 0) return "";
    // The group has to go first: once the user is no longer root, the process may not change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return kNoNobody;
    return "";
  };
  // The log and any failed expectation would stay in the child's memory, so the child returns one
  // text: the result on the first line, then the log messages. The checks are made on that text in
  // the parent.
  auto out = testing::runForked(asNobody, [&] {
    testing::CapturedLog log;
    auto st = r.geo->ensureGeoData(testing::aMinute());
    std::string text = st ? "ok\n" : st.error().message() + "\n";
    for (const auto& m : log.messages()) text += m + "\n";
    return text;
  });
  // Some emulators and user namespaces have no such user to become.
  if (!out && out.error().message() == kNoNobody) GTEST_SKIP() << kNoNobody;
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->rfind("ok\n", 0), 0u) << *out;
  EXPECT_NE(
      out->find("[GeoData] ⚠ geoip.dat 无法读取，保留现有文件: open " + r.target("geoip.dat") + ": permission denied"),
      std::string::npos)
      << *out;
  EXPECT_NE(out->find("[GeoData] geosite.dat ✓ 增强版已就绪"), std::string::npos) << *out;
  // A file that cannot be read is not treated as a missing or outdated one, so no download is
  // started for it.
  EXPECT_EQ(r.mirrorHits("geoip.dat"), 0);
  ::chmod(r.target("geoip.dat").c_str(), 0644);
  // The mode is restored just before, since a test run without root could not read the file
  // either.
  EXPECT_EQ(r.content("geoip.dat"), kStandard);
}

TEST(GeoDataSettings, FromTheConfiguration) {
  testing::TempRoot root;
  Config cfg;
  auto s = GeoDataSettings::fromConfig(cfg, *root.env());
  EXPECT_EQ(s.geoipMirrors, defaultGeoDataMirrors("geoip.dat"));
  EXPECT_EQ(s.geositeMirrors, defaultGeoDataMirrors("geosite.dat"));
  EXPECT_EQ(s.download.caFile, "") << "the system's store";
  for (const auto& url : s.geoipMirrors) EXPECT_TRUE(url.starts_with("https://")) << url;
  for (const auto& url : s.geositeMirrors) EXPECT_TRUE(url.ends_with("/geosite.dat")) << url;

  cfg.downloads.caFile = "/etc/tandu-proxy/ca.pem";
  cfg.downloads.geoipMirrors = std::vector<std::string>{"https://127.0.0.1:1/geoip.dat"};
  // Sets the option to a list with no entries, which differs from leaving it unset: an unset
  // option gives the default mirrors, while an empty list stays empty and leaves no mirror to ask.
  cfg.downloads.geositeMirrors.emplace();
  s = GeoDataSettings::fromConfig(cfg, *root.env());
  EXPECT_EQ(s.geoipMirrors, std::vector<std::string>{"https://127.0.0.1:1/geoip.dat"});
  EXPECT_TRUE(s.geositeMirrors.empty());
  // The configured path is placed under the environment's root, so in a sandbox it points into the
  // sandbox.
  EXPECT_EQ(s.download.caFile, root.at("/etc/tandu-proxy/ca.pem"));
}

}  // namespace
}  // namespace korb
