// The enhanced-edition test, content comparison, copies, unpacking and links
// of geodata files on a disk directory.
#include "provisioning/geodata_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "support/geodata.h"
#include "support/release_server.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::TempDir;

// It returns void because ASSERT_TRUE returns from the function it stands in. A failed write is
// therefore reported with its path, but only this helper ends early and the calling test goes on.
void put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(writeFile(path, content, mode)) << path;
}

// size bytes of filler with marker starting at offset (none when npos).
std::string withMarker(size_t size, std::string_view marker, size_t offset) {
  // The marker overwrites filler, so the result keeps exactly size bytes as long as offset +
  // marker.size() does not exceed size. A marker reaching past the end would lengthen the string
  // and upset the tests that depend on an exact size.
  std::string s(size, 'x');
  if (offset != std::string::npos) s.replace(offset, marker.size(), marker);
  return s;
}

TEST(GeoDataFiles, MarkerScanAcrossReadsAndTheSizeThreshold) {
  TempDir d;
  // The marker has 15 characters. At offset 65535 - 5 its first 5 bytes lie before position 65535
  // and the other 10 after it, so a scan that looks at each block on its own would miss it.
  const std::string marker = "GEOLOCATION-!CN";
  struct Case {
    const char* name;
    size_t size;
    size_t offset;  // of the marker
    bool contains;
  } cases[] = {
      {"at the start", 1000, 0, true},
      {"at the very end", 200000, 200000 - marker.size(), true},
      {"across the first read boundary", 200000, 65535 - 5, true},
      {"across a later read boundary", 300000, 2 * 65535 + 7, true},
      {"just after a boundary", 200000, 65535, true},
      {"absent", 200000, std::string::npos, false},
      {"cut off by the end", 100, std::string::npos, false},
  };
  for (const auto& c : cases) {
    put(d.file("f"), withMarker(c.size, marker, c.offset));
    EXPECT_EQ(fileContainsMarker(d.file("f"), marker), c.contains) << c.name;
  }
  // Puts the first 13 of the marker's 15 characters in the last bytes of the file. Running out of
  // data in the middle of a match must not count as a match.
  put(d.file("f"), withMarker(100, "GEOLOCATION-!", 100 - 13));
  EXPECT_FALSE(fileContainsMarker(d.file("f"), marker)) << "half a marker at the end";
  EXPECT_TRUE(fileContainsMarker(d.file("f"), "")) << "an empty marker is always there";
  EXPECT_FALSE(fileContainsMarker(d.file("missing"), marker)) << "a missing file holds nothing";
  EXPECT_FALSE(fileContainsMarker(d.file("f"), "geolocation-!cn")) << "case matters";

  // The threshold is 6 MiB exactly, with the marker.
  put(d.file("geoip.dat"), withMarker(6291455, "FACEBOOK", 100));
  // 6 * 1024 * 1024 is 6291456, so this file is one byte short. Its marker is present, which
  // leaves the size as the only reason for the refusal.
  EXPECT_FALSE(isValidGeoFile(d.file("geoip.dat"), "geoip.dat"));
  put(d.file("geoip.dat"), withMarker(6291456, "FACEBOOK", 100));
  EXPECT_TRUE(isValidGeoFile(d.file("geoip.dat"), "geoip.dat"));
  // The second argument chooses the marker, not the file's own path: the same file passes as
  // geoip.dat and fails as geosite.dat.
  EXPECT_FALSE(isValidGeoFile(d.file("geoip.dat"), "geosite.dat")) << "the other file's marker";
  EXPECT_TRUE(isValidGeoFile(d.file("geoip.dat"), "other.dat")) << "names without a marker need only the size";
}

TEST(GeoDataFiles, SameContent) {
  TempDir d;
  put(d.file("a"), "same bytes");
  put(d.file("b"), "same bytes");
  // It has the same 10 bytes of length as "a", so only reading the bytes can tell them apart; "d"
  // already differs by its size.
  put(d.file("c"), "diff bytes");
  put(d.file("d"), "shorter");
  ASSERT_EQ(::symlink(d.file("a").c_str(), d.file("link").c_str()), 0);
  EXPECT_TRUE(sameFileContent(d.file("a"), d.file("b")));
  // The link is followed: what counts is the content it leads to. Update checks rely on this when
  // the installed file is a link.
  EXPECT_TRUE(sameFileContent(d.file("a"), d.file("link")));
  EXPECT_FALSE(sameFileContent(d.file("a"), d.file("c")));
  EXPECT_FALSE(sameFileContent(d.file("a"), d.file("d")));
  // A file that cannot be read counts as different, with no separate error.
  EXPECT_FALSE(sameFileContent(d.file("a"), d.file("missing")));
}

TEST(GeoDataFiles, CopyAndUnpackLeaveOnlyTheTarget) {
  // Source and target lie in separate directories, so the listing of dst at the end shows any
  // staging file left beside the targets.
  TempDir src, dst;
  put(src.file("geoip.dat"), "database");
  ASSERT_TRUE(copyGeoFile(src.file("geoip.dat"), dst.file("geoip.dat")));
  EXPECT_EQ(*readFile(dst.file("geoip.dat")), "database");
  struct stat st {};
  ::stat(dst.file("geoip.dat").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fileExists(src.file("geoip.dat"))) << "the source stays";
  EXPECT_FALSE(copyGeoFile(src.file("missing"), dst.file("geoip.dat")));

  put(src.file("geosite.dat.gz"), testing::gzipCompressed("unpacked database"));
  ASSERT_TRUE(gunzipFile(src.file("geosite.dat.gz"), dst.file("geosite.dat"), 0644));
  EXPECT_EQ(*readFile(dst.file("geosite.dat")), "unpacked database");
  // The first 20 bytes hold the start of the gzip stream but not its end, so unpacking can begin
  // and must then fail.
  put(src.file("broken.gz"), testing::gzipCompressed("unpacked database").substr(0, 20));
  EXPECT_FALSE(gunzipFile(src.file("broken.gz"), dst.file("broken.dat"), 0644));
  // Neither broken.dat nor a temporary file may stay, and the failed copy from a missing source
  // must not have removed the geoip.dat put there before.
  EXPECT_EQ(testing::dirEntries(dst.path()), (std::vector<std::string>{"geoip.dat", "geosite.dat"}));
}

TEST(GeoDataFiles, PersistentCopiesAreLinkedUnlessTheTargetIsNewer) {
  TempDir store, geo;
  const std::string valid = testing::enhancedGeoSite();
  put(store.file("geosite.dat"), valid);
  const std::string target = geo.file("geosite.dat");
  // An assertion, because links are made only to persistent files: with the store in RAM the
  // linking checks below would fail for a reason that has nothing to do with them.
  ASSERT_TRUE(isPersistentGeoFile(store.file("geosite.dat"))) << "the test's directory must lie on disk";
  EXPECT_FALSE(isPersistentGeoFile(store.file("missing")));

  // Nothing there yet: linked to the real file.
  ASSERT_TRUE(reuseGeoDataFile("geosite.dat", store.file("geosite.dat"), target, kGeoDataMinSize));
  char buf[4096];
  ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length. The link
  // holds the resolved path, hence the comparison with canonical() rather than with the path that
  // was passed in.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::filesystem::canonical(store.file("geosite.dat")).string());
  // Already linked: nothing to do.
  EXPECT_TRUE(reuseGeoDataFile("geosite.dat", store.file("geosite.dat"), target, kGeoDataMinSize));
  EXPECT_EQ(testing::dirEntries(geo.path()), std::vector<std::string>{"geosite.dat"});

  // A valid target with other content is kept.
  ::unlink(target.c_str());
  // This content passes the enhanced test but differs from the store's copy. The link was removed
  // first, so the write creates a file of its own in geo.
  put(target, testing::enhancedGeoSite("NEWER"));
  EXPECT_FALSE(reuseGeoDataFile("geosite.dat", store.file("geosite.dat"), target, kGeoDataMinSize));
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  // A standard-edition target is replaced by the link.
  put(target, "standard");
  EXPECT_TRUE(reuseGeoDataFile("geosite.dat", store.file("geosite.dat"), target, kGeoDataMinSize));
  EXPECT_TRUE(std::filesystem::is_symlink(target));

  // Candidates that are not a regular enhanced file the engines can read
  // are not linked.
  ::unlink(target.c_str());
  // Size and marker are both in order here, yet the filler is no database. The refusal shows that
  // a candidate's structure is examined too, beyond what isValidGeoFile asks for.
  put(store.file("noise.dat"), withMarker(kGeoDataMinSize, "GEOLOCATION-!CN", 4096));
  EXPECT_FALSE(reuseGeoDataFile("geosite.dat", store.file("noise.dat"), target, kGeoDataMinSize));
  put(store.file("small.dat"), "GEOLOCATION-!CN");
  EXPECT_FALSE(reuseGeoDataFile("geosite.dat", store.file("small.dat"), target, kGeoDataMinSize));
  ASSERT_EQ(::mkdir(store.file("dir.dat").c_str(), 0755), 0);
  // With a minimum size of 0 the size cannot be the reason for the refusal, so the directory is
  // turned down for its kind.
  EXPECT_FALSE(reuseGeoDataFile("geosite.dat", store.file("dir.dat"), target, 0));
  EXPECT_FALSE(reuseGeoDataFile("geosite.dat", store.file("missing"), target, 0));
  // Nor is the target itself.
  put(target, valid);
  // Linking a path to itself would replace the only copy with a link that leads nowhere.
  EXPECT_FALSE(reuseGeoDataFile("geosite.dat", target, target, kGeoDataMinSize));
  EXPECT_FALSE(std::filesystem::is_symlink(target));

  // The directory list: the first persistent candidate that can be linked.
  ::unlink(target.c_str());
  // The first directory does not exist and is passed over. The list holds directories, and the
  // file name is looked up inside each.
  EXPECT_TRUE(reusePersistentGeoData("geosite.dat", target, {geo.file("none"), store.path()}, kGeoDataMinSize));
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testing::dirEntries(geo.path()), std::vector<std::string>{"geosite.dat"});
}

}  // namespace
}  // namespace korb
