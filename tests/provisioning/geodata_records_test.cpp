// Geodata the engines cannot read: a file is walked as the engines' list of
// records before it is taken, and one that fails is never installed, and
// goes aside when it is already there.
#include "provisioning/geodata_records.h"

#include <gtest/gtest.h>

#include <random>

#include "base/files.h"
#include "geodata_rig.h"
#include "provisioning/geodata.h"

namespace korb {
namespace {

using testing::GeoRig;
using testing::good;

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. 300 gives
// 0xAC 0x02: the low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2. Zero still takes one
// byte.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The tag is the field number shifted by three bits, joined with the wire type. Only type 2 gets a
// length, so field(1, 2, "CN") is 0A 02 43 4E. For the other types the payload follows as it is,
// and the caller must supply the value's bytes; that is how the cases build fields that are too
// short.
std::string field(int number, int wire, const std::string& payload = "") {
  std::string out;
  varint(out, static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wire));
  if (wire == 2) varint(out, payload.size());
  return out + payload;
}
// The whole file is a run of field 1 records, so entries can be joined by plain concatenation.
std::string entry(const std::string& body) { return field(1, 2, body); }

// size bytes of noise holding the file's marker, as a mirror made it up.
std::string noiseWithMarker(size_t size, const std::string& marker) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(67);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  // The marker overwrites as many bytes as it has, which keeps the size as asked.
  s.replace(size / 2, marker.size(), marker);
  return s;
}

TEST(GeoDataRecords, OnlyTheListTheEnginesReadPasses) {
  const std::string cn = field(1, 2, "CN");
  // The explicit length 4 keeps the zero bytes, which would otherwise end the literal. The inner
  // message has 6 + 1 + 1 = 8 bytes, so cidr is 10 bytes and cn is 4. An entry of both is 2 + 14 =
  // 16 bytes, which is why the stray zero byte is reported at offset 16.
  const std::string cidr = field(2, 2, field(1, 2, std::string("\x01\x00\x01\x00", 4)) + field(2, 0) + "\x18");
  // Offsets in the errors count from the start of the file. An entry's body starts at 2, after its
  // tag and length, and whatever follows the name CN starts at 6. The fixed field there needs
  // eight bytes and has four; the next entry would supply the rest, so the case shows that the
  // entry is the limit and not the end of the file.
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" when it passes; else the start of the text
  } cases[] = {
      {"the enhanced geoip.dat", good("geoip.dat"), ""},
      {"the enhanced geosite.dat", good("geosite.dat"), ""},
      {"fields the engines have besides name and rules",
       entry(cn + cidr + field(3, 0) + "\x01" + field(4, 2, "hash") + field(5, 5) + "abcd" + field(6, 1) + "12345678"),
       ""},
      {"an empty file", "", "geoip.dat 格式无效 (第 0 字节): 文件为空"},
      {"cut short", good("geoip.dat").substr(0, 3u << 20), "geoip.dat 格式无效 (第 "},
      {"noise with the marker", noiseWithMarker(7u << 20, "FACEBOOK"), "geoip.dat 格式无效 (第 "},
      {"a trailing zero byte", entry(cn + cidr) + std::string(1, '\0'),
       "geoip.dat 格式无效 (第 16 字节): 列表中出现非条目字段 (字段 0, 类型 0)"},
      {"an entry without a name", entry(cidr), "geoip.dat 格式无效 (第 2 字节): 条目缺少分类名称"},
      {"an empty name", entry(field(1, 2) + cidr), "geoip.dat 格式无效 (第 2 字节): 分类名称为空"},
      {"a rule longer than its entry", entry(cn + std::string("\x12\x7f")) + entry(cn),
       "geoip.dat 格式无效 (第 6 字节): 长度超出所在记录"},
      {"a fixed field past its entry", entry(cn + field(3, 1) + "1234") + entry(cn),
       "geoip.dat 格式无效 (第 6 字节): 字段超出所在记录"},
      {"a group, which no engine writes", entry(cn + field(3, 3)), "geoip.dat 格式无效 (第 6 字节): 无效的字段类型 3"},
      {"a varint of eleven bytes", entry(cn + std::string(10, '\xff') + "\x01"),
       "geoip.dat 格式无效 (第 6 字节): 变长整数过长"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after the case, while the errors carry the name passed to the check.
    const std::string path = dir.file(std::string(c.name) + ".dat");
    ASSERT_TRUE(writeFile(path, c.content, 0644));
    auto st = checkGeoDataRecords(path, "geoip.dat");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Only the start is compared, as some cases leave the offset and the reason open.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
  }
}

// A file that passed is not read again while it is unchanged, and is read
// again once it changed, whatever its size and times say.
TEST(GeoDataRecords, AFileThatChangedIsReadAgain) {
  testing::TempDir dir;
  const std::string path = dir.file("geosite.dat");
  const std::string list = good("geosite.dat");
  ASSERT_TRUE(writeFile(path, list, 0644));
  // This pass has to come first: the test is about a remembered result that must not answer for
  // the changed file.
  ASSERT_TRUE(checkGeoDataRecords(path, "geosite.dat"));
  std::string broken = list;
  broken[0] = '\x0b';  // the first entry becomes a field of wire type 3
  // One byte differs and the length is the same, so the size alone cannot give the change away.
  ASSERT_TRUE(writeFile(path, broken, 0644));
  EXPECT_FALSE(checkGeoDataRecords(path, "geosite.dat"));
}

TEST(GeoDataRecords, FilesTheEngineCannotReadAreNeverTakenAndGoAside) {
  // Large enough and with the marker in it, so the size and marker check lets it through and only
  // the walk over the records can refuse it.
  const std::string noise = noiseWithMarker(7u << 20, "FACEBOOK");
  {
    SCOPED_TRACE("a download of noise with the marker: the next mirror's file is taken");
    GeoRig r;
    // With a good geosite.dat in place, the run has only geoip.dat to fetch.
    r.putTarget("geosite.dat", good("geosite.dat"));
    r.mirror.put("/m1/geoip.dat", noise);
    r.mirror.put("/m2/geoip.dat", good("geoip.dat"));
    auto st = r.geo->ensureGeoData(testing::aMinute());
    ASSERT_TRUE(st) << st.error().message() << "\n" << r.log.text();
    EXPECT_TRUE(r.content("geoip.dat") == good("geoip.dat"));
    EXPECT_TRUE(r.log.contains("[GeoData] 下载的文件无法读取，跳过: geoip.dat 格式无效 (第 "));
    // A refused download leaves nothing in the directory, and no copy of it is kept under a .bad
    // name there.
    EXPECT_EQ(r.entries(), (std::vector<std::string>{"geoip.dat", "geosite.dat"}));
  }
  {
    SCOPED_TRACE("only noise to be had: the download failed");
    GeoRig r;
    // The other two addresses have no file, so the run ends with geoip.dat and its error is the
    // one returned.
    r.mirror.put("/m1/geoip.dat", noise);
    auto st = r.geo->ensureGeoData(testing::aMinute());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "[GeoData] geoip.dat 不存在且下载失败");
    EXPECT_FALSE(fileExists(r.target("geoip.dat")));
  }
  {
    SCOPED_TRACE("noise installed: it goes aside at start and is fetched again");
    GeoRig r;
    r.putTarget("geoip.dat", noise);
    r.putTarget("geosite.dat", good("geosite.dat"));
    r.mirror.put("/m1/geoip.dat", good("geoip.dat"));
    ASSERT_TRUE(isValidGeoFile(r.target("geoip.dat"), "geoip.dat")) << "size and marker pass";
    auto st = r.geo->ensureGeoData(testing::aMinute());
    ASSERT_TRUE(st) << st.error().message() << "\n" << r.log.text();
    EXPECT_TRUE(r.content("geoip.dat") == good("geoip.dat"));
    // The file set aside is the old one, byte for byte, while the target already holds the new
    // one.
    EXPECT_TRUE(r.root.read("/tmp/tandu-proxy/geodata/geoip.dat.bad") == noise);
    EXPECT_TRUE(r.log.contains("[GeoData] ⚠ geoip.dat 无法读取 (geoip.dat 格式无效 (第 "));
    EXPECT_TRUE(r.log.contains("[GeoData] geoip.dat ✓ 增强版已下载 (6.0MB)"));
  }
  {
    SCOPED_TRACE("the monthly update keeps the installed file");
    GeoRig r;
    r.putTarget("geoip.dat", good("geoip.dat"));
    r.putTarget("geosite.dat", good("geosite.dat"));
    r.mirror.put("/m1/geoip.dat", noise);
    // No address serves a geosite.dat either, so neither file is replaced and the update returns
    // false.
    EXPECT_FALSE(r.geo->updateGeoData(testing::aMinute()));
    EXPECT_TRUE(r.content("geoip.dat") == good("geoip.dat"));
    EXPECT_TRUE(r.log.contains("[GeoUpdate] geoip.dat 无法读取，跳过: geoip.dat 格式无效 (第 "));
  }
}

// What the engine says when it cannot read a file, and when it only misses
// a category (which the start handles by leaving the category out).
TEST(GeoDataRecords, TheEngineNamesTheFileItCouldNotRead) {
  struct Case {
    const char* output;
    std::vector<std::string> files;
  } cases[] = {
      {"Failed to start: main: failed to load config files: [/etc/tandu-proxy/xray.json] > infra/conf: failed to "
       "build routing configuration > infra/conf: failed to parse ip rule: geoip:cn > infra/conf: failed to load "
       "geoip: cn > unexpected EOF",
       {"geoip.dat"}},
      {"infra/conf: failed to load geosite: CN > infra/conf: error unmarshal Site in geosite.dat: CN > proto: "
       "cannot parse invalid wire-format data",
       {"geosite.dat"}},
      {"failed to open file: /tmp/tandu-proxy/geodata/GeoIP.dat > open: input/output error", {"geoip.dat"}},
      {"Failed to start: listen tcp 127.0.0.1:10810: bind: address already in use", {}},
      // mihomo removes a file it cannot decode and fetches it itself, which
      // the router's network may not allow.
      {"time=\"…\" level=warning msg=\"GeoSite.dat invalid, remove and download: failed to decode geodata file: "
       "GeoSite.dat. Reason: proto: string field contains invalid UTF-8\"\n"
       "time=\"…\" level=error msg=\"can't initial GeoSite: can't download GeoSite.dat: context deadline exceeded\"\n"
       "time=\"…\" level=fatal msg=\"Parse config error: rules[2] [GEOSITE,cn,DIRECT] error: can't download "
       "GeoSite.dat: context deadline exceeded\"",
       {"geosite.dat"}},
      {"time=\"…\" level=error msg=\"can't initial GeoIP: invalid geodata file\"", {"geoip.dat"}},
      // Fetching a missing file is news, not a complaint about one.
      {"time=\"…\" level=info msg=\"Need GeoIP but can't find GeoIP.dat, start download\"\n"
       "time=\"…\" level=info msg=\"Download GeoIP.dat finish\"\n"
       "time=\"…\" level=fatal msg=\"Start TProxy server error: listen tcp :7894: bind: address already in use\"",
       {}},
  };
  // The names come back in lower case whatever the engine wrote, so GeoIP.dat gives geoip.dat, and
  // a file named several times in the output is listed once.
  for (const auto& c : cases) EXPECT_EQ(unreadableGeoFiles(c.output), c.files) << c.output;
}

TEST(GeoDataRecords, AFileTheEngineRefusedIsFetchedAgainOnce) {
  {
    SCOPED_TRACE("a mirror has another file");
    GeoRig r;
    // A list built like the good one but with other content, so the target and the .bad copy can
    // be told apart. The caller's word that the engine refused it is enough to move it.
    r.putTarget("geoip.dat", testing::enhancedGeoIP("REFUSED"));
    r.mirror.put("/m1/geoip.dat", good("geoip.dat"));
    EXPECT_TRUE(r.geo->refetchUnreadable("geoip.dat", testing::aMinute()));
    EXPECT_TRUE(r.content("geoip.dat") == good("geoip.dat"));
    EXPECT_TRUE(r.root.read("/tmp/tandu-proxy/geodata/geoip.dat.bad") == testing::enhancedGeoIP("REFUSED"));
    EXPECT_TRUE(r.log.contains("[GeoData] ⚠ geoip.dat 无法读取 (引擎启动时无法读取)，已移到 "));
    EXPECT_EQ(r.mirrorHits("geoip.dat"), 1);
  }
  {
    SCOPED_TRACE("no mirror answers: nothing is declared ready");
    GeoRig r;
    r.putTarget("geoip.dat", testing::enhancedGeoIP("REFUSED"));
    EXPECT_FALSE(r.geo->refetchUnreadable("geoip.dat", testing::aMinute()));
    EXPECT_FALSE(fileExists(r.target("geoip.dat")));
    EXPECT_TRUE(r.log.contains("[GeoData] ⚠ geoip.dat 重新下载失败"));
    // Each of the three addresses is asked once, and the refused file is not put back when all of
    // them fail.
    EXPECT_EQ(r.mirrorHits("geoip.dat"), 3);
  }
}

}  // namespace
}  // namespace korb
