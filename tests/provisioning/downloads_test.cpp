// Downloads against a loopback HTTPS mirror whose certificate comes from the
// test authority: what reaches the destination, what is refused, and that a
// refused or cut-short download leaves nothing behind.
#include "provisioning/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "support/captured_log.h"
#include "support/mirror_server.h"
#include "support/refused_port.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::MirrorServer;
using testing::TempDir;

// Uses lstat, so a symbolic link would show its own mode rather than its target's. If the path is
// missing the zeroed struct gives 0, which fails the comparisons in the tests.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A mirror, a destination directory and a downloader that trusts the test authority. The order of
// members matters: the initialiser of downloader calls settings(), which reads noProxy, and it
// keeps a pointer to progress. Both must be built before it and outlive it.
struct Rig {
  // Downloads go direct, whatever listens on this machine's engine port.
  testing::RefusedPort noProxy;
  testing::CapturedLog log;
  MirrorServer mirror;
  TempDir dir;
  GeoDownloadProgress progress;
  Downloader downloader{settings(testing::testCA().caFile()), &progress};

  DownloadSettings settings(const std::string& caFile) const {
    DownloadSettings s;
    s.caFile = caFile;
    s.internalProxy = noProxy.address();
    return s;
  }

  // Every request has the same destination, geoip.dat in dir, whatever path is fetched from the
  // mirror.
  DownloadRequest request(const std::string& path, int64_t maxBytes = kGeoDataMaxBytes,
                          std::chrono::milliseconds timeout = 10s) const {
    return {mirror.url(path), dir.file("geoip.dat"), timeout, maxBytes};
  }
};

CallContext minute() { return CallContext::withTimeout(1min); }

// Covers three accepted cases: no digest published, a matching digest, and a body sent without a
// declared length. Each download first lives in a private staging folder; commit() then moves it
// to the destination with the requested mode.
TEST(Download, AcceptedBodiesAreStagedPrivatelyUntilCommitted) {
  Rig r;
  // The odd 7 bytes keep the length off any round buffer size, so a lost or repeated final piece
  // would show in the size.
  const std::string body(200 * 1024 + 7, 'g');
  r.mirror.put("/plain/geoip.dat", body);
  r.mirror.putWithDigest("/signed/geoip.dat", body);
  r.mirror.putStreamed("/nolength/geoip.dat", body, 1000);
  for (const char* path : {"/plain/geoip.dat", "/signed/geoip.dat", "/nolength/geoip.dat"}) {
    auto staged = r.downloader.downloadFile(r.request(path), minute());
    ASSERT_TRUE(staged) << path << ": " << staged.error().message();
    EXPECT_EQ(staged->size(), static_cast<int64_t>(body.size())) << path;
    // Nobody else can open or swap it while the caller checks it.
    EXPECT_EQ(modeOf(staged->path()), 0600u) << path;
    EXPECT_EQ(modeOf(dirName(staged->path())), 0700u) << path;
    // Until commit the destination must not exist, so nothing can pick up a file that has not been
    // checked.
    EXPECT_FALSE(fileExists(r.dir.file("geoip.dat"))) << path;
    ASSERT_TRUE(staged->commit(0644)) << path;
    EXPECT_EQ(*readFile(r.dir.file("geoip.dat")), body) << path;
    EXPECT_EQ(modeOf(r.dir.file("geoip.dat")), 0644u) << path;
    // The staging folder has to be gone too. The file itself is then removed so that the next path
    // starts from an empty directory.
    EXPECT_EQ(testing::dirEntries(r.dir.path()), std::vector<std::string>{"geoip.dat"}) << path;
    ::unlink(r.dir.file("geoip.dat").c_str());
  }
  // The digest was looked for beside each file.
  EXPECT_EQ(r.mirror.hits("/plain/geoip.dat.sha256sum"), 1);
  EXPECT_EQ(r.mirror.hits("/signed/geoip.dat.sha256sum"), 1);
}

// Each case fails at a different point, from the digest request to the last byte of the body, and
// must leave neither a destination file nor a staging folder.
TEST(Download, RefusalsLeaveNothingBehind) {
  Rig r;
  r.mirror.put("/good/geoip.dat", "content");
  r.mirror.put("/wrongsum/geoip.dat", "content");
  r.mirror.put("/wrongsum/geoip.dat.sha256sum", std::string(64, 'a') + "  geoip.dat\n");
  r.mirror.put("/badsum/geoip.dat", "content");
  // A digest file that exists but cannot be parsed refuses the download, whereas a missing one, as
  // in the test above, does not.
  r.mirror.put("/badsum/geoip.dat.sha256sum", "<html>not a digest</html>");
  // One byte over the cap is enough for a refusal when the length is declared.
  r.mirror.putDeclared("/huge/geoip.dat", kGeoDataMaxBytes + 1);
  // With no declared length, only counting the bytes can enforce the cap. The case below sets it
  // to 100 * 1024 = 102400, well under these 300 KiB.
  r.mirror.putStreamed("/endless/geoip.dat", std::string(300 * 1024, 'x'));
  const std::string untrusted = r.mirror.url("/good/geoip.dat");
  struct Case {
    const char* name;
    DownloadRequest req;
    Downloader* via;
    std::string errorPrefix;
  };
  Downloader systemStore{r.settings("")};  // the system's authorities do not know the test CA
  // The digest is requested before the file itself, which is why an untrusted certificate and a
  // plain http address are reported as failures to fetch the digest.
  std::vector<Case> cases = {
      {"404", r.request("/missing/geoip.dat"), &r.downloader, "HTTP状态码: 404"},
      {"digest differs", r.request("/wrongsum/geoip.dat"), &r.downloader,
       "SHA-256 校验失败: 期望 " + std::string(64, 'a') + ", 实际 "},
      {"digest unreadable", r.request("/badsum/geoip.dat"), &r.downloader, "校验文件格式无效: "},
      {"declared length over the cap", r.request("/huge/geoip.dat"), &r.downloader,
       "读取数据失败: 文件超过大小上限 (67108864 字节)"},
      {"body over the cap", r.request("/endless/geoip.dat", 100 * 1024), &r.downloader,
       "读取数据失败: 文件超过大小上限 (102400 字节)"},
      {"certificate not trusted",
       {untrusted, r.dir.file("geoip.dat"), 10s, 1024},
       &systemStore,
       "获取校验文件失败: Get \""},
      {"plain http",
       {"http://127.0.0.1:1/geoip.dat", r.dir.file("geoip.dat"), 10s, 1024},
       &r.downloader,
       "获取校验文件失败: Get \"http://127.0.0.1:1/geoip.dat.sha256sum\": 仅允许 https 地址"},
  };
  for (auto& c : cases) {
    auto staged = c.via->downloadFile(c.req, minute());
    ASSERT_FALSE(staged) << c.name;
    // Only the start is compared, since the rest can hold an address, an actual digest or text
    // from the TLS library.
    EXPECT_EQ(staged.error().message().rfind(c.errorPrefix, 0), 0u) << c.name << ": " << staged.error().message();
    EXPECT_TRUE(testing::dirEntries(r.dir.path()).empty()) << c.name;
  }
}

// A stop signal and a deadline must both end a transfer in the middle of the body. The deadline of
// 3 s is shorter than the 10 s timeout of the request, so it is the context that ends it.
TEST(Download, ACallContextCutsASlowBodyShort) {
  Rig r;
  // 10 KiB every 100 ms: a minute for the whole file.
  r.mirror.putStreamed("/slow/geoip.dat", std::string(6u << 20, 's'), 10 * 1024, 100ms);
  // The stop comes once the body flows (an emulated CPU may take longer than
  // any fixed pause for the TLS handshake); the deadline leaves time for it.
  struct Case {
    const char* name;
    bool stop;
    std::chrono::milliseconds limit;
  } cases[] = {{"stop", true, 1min}, {"deadline", false, 3s}};
  for (const auto& c : cases) {
    // The count has to start from 0 in each case: the stopper waits for it to leave 0, and the
    // check below would otherwise pass on bytes of the previous case.
    r.progress.clearGeoProgress("geoip.dat");
    r.progress.setGeoProgress("geoip.dat", true, "正在下载 geoip.dat", 0);
    StopSignal stop;
    CallContext ctx = CallContext::withTimeout(c.limit, &stop);
    // For the deadline case this is when the download should end. In the stop case the thread
    // overwrites it with the moment of the signal.
    auto stoppedAt = std::chrono::steady_clock::now() + c.limit;
    std::jthread stopper([&] {
      if (!c.stop) return;
      testing::waitUntil([&] { return r.progress.GetGeoDownloadStatus()["downloaded"].get<int64_t>() != 0; }, 30s);
      stoppedAt = std::chrono::steady_clock::now();
      stop.stop();
    });
    auto staged = r.downloader.downloadFileWithProgress(r.request("/slow/geoip.dat"), "geoip.dat", ctx);
    // Joining before stoppedAt is read avoids a race with the thread that writes it.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 10s) << c.name;
    ASSERT_FALSE(staged) << c.name;
    // A count above 0 proves that the body had begun, so the transfer was cut short and not
    // refused at the start.
    EXPECT_GT(r.progress.GetGeoDownloadStatus()["downloaded"].get<int64_t>(), 0) << c.name;
    EXPECT_EQ(staged.error().message().rfind("读取数据失败: Get \"", 0), 0u)
        << c.name << ": " << staged.error().message();
    EXPECT_TRUE(testing::dirEntries(r.dir.path()).empty()) << c.name;
  }
  // A context that has already ended starts nothing.
  StopSignal stopped;
  // With the signal already raised the error names the request, not the reading of data as in the
  // cases above.
  stopped.stop();
  auto staged = r.downloader.downloadFile(r.request("/slow/geoip.dat"), CallContext::withTimeout(1min, &stopped));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "HTTP请求失败: 下载已取消");
}

// The total comes from the declared length. Without one it stays 0, and so does the percentage,
// even though every byte is still counted.
TEST(Download, ProgressFollowsTheDeclaredLengthAndEveryChunk) {
  Rig r;
  const std::string body(100 * 1000, 'p');
  r.mirror.put("/len/geoip.dat", body);
  // 1000 bytes at a time makes 100 chunks; a missed one would leave the count below 100000.
  r.mirror.putStreamed("/nolen/geoip.dat", body, 1000);
  struct Case {
    const char* path;
    int64_t total;
    int64_t percent;
  } cases[] = {{"/len/geoip.dat", 100000, 100}, {"/nolen/geoip.dat", 0, 0}};
  for (const auto& c : cases) {
    r.progress.setGeoProgress("geoip.dat", true, "正在下载 geoip.dat", 0);
    auto staged = r.downloader.downloadFileWithProgress(r.request(c.path), "geoip.dat", minute());
    ASSERT_TRUE(staged) << staged.error().message();
    auto st = r.progress.GetGeoDownloadStatus();
    EXPECT_EQ(st["downloaded"], 100000) << c.path;
    EXPECT_EQ(st["total_size"], c.total) << c.path;
    EXPECT_EQ(st["percent"], c.percent) << c.path;
    EXPECT_EQ(st["file_name"], "geoip.dat") << c.path;
  }
  // The plain download feeds no record.
  r.progress.setGeoProgress("geoip.dat", true, "正在下载 geoip.dat", 0);
  // downloadFile is given no record name, so the record opened just before must still stand at 0.
  ASSERT_TRUE(r.downloader.downloadFile(r.request("/len/geoip.dat"), minute()));
  EXPECT_EQ(r.progress.GetGeoDownloadStatus()["downloaded"], 0);
}

// The digest must be the first field of the line and exactly 64 hex digits long: 63 and 65 are
// both refused, as is a line that starts with the file name. Leading blanks are skipped, the file
// name may be absent, and capitals come back in lower case so that digests can be compared as
// text.
TEST(Download, Sha256SumLines) {
  const std::string hex = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    std::string text, digest;
  } cases[] = {
      {hex + "  geoip.dat\n", lower}, {"  " + lower + "\n", lower}, {lower, lower}, {hex.substr(1) + "  geoip.dat", ""},
      {hex + "0  geoip.dat", ""},     {"geoip.dat " + hex, ""},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSha256Sum(c.text), c.digest) << c.text;
}

}  // namespace
}  // namespace korb
