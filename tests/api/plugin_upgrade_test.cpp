// "/api/upgrade-plugin" of the API server: which package URLs it refuses,
// one upgrade at a time, and a download the server refuses, which must leave
// nothing behind in /tmp.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api_rig.h"
#include "base/files.h"
#include "provisioning/plugin_package.h"
#include "support/mirror_server.h"
#include "support/port_lock.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using Json = nlohmann::json;

// Test fixture with one mirror server acting as both update center and package host. The
// constructor stores the center's answer, points both the center client and the package download
// at the test CA, and only then starts the API server. An upgrade request can be accepted only
// after a GET of /api/check-update has fetched the offer.
struct UpgradeRig : testing::APIRig {
  testing::MirrorServer mirror;  // the center and the package host in one

  UpgradeRig() {
    // Only the first URL can pass: the others are offered too, but lack HTTPS or a host, so the
    // tests can tell "not offered" from "offered but unacceptable".
    Json offer{{"latest", "1.0.500"},
               {"packages",
                {mirror.url("/pkg/missing.ipk"), "http://127.0.0.1/pkg/tandu.ipk", "ftp://127.0.0.1/pkg/tandu.ipk",
                 "https:///pkg/tandu.ipk"}}};
    mirror.put("/c/client/check-update", Json{{"code", 0}, {"data", offer}}.dump());
    // Keeps the options a normal center client has and swaps only the CA file, so that the
    // mirror's certificate verifies.
    HttpClientOptions tls = NewCenterClient("").http().options();
    tls.caFile = testing::testCA().caFile();
    box.center = std::make_shared<CenterClient>(mirror.url("/c"), "", tls);
    box.root.write("/etc/tandu-proxy/ca.pem", *readFile(testing::testCA().caFile()));
    box.cfg.update([](Config& c) { c.downloads.caFile = "/etc/tandu-proxy/ca.pem"; });
    box.root.write("/etc/tandu-proxy/pkg_format", "ipk");
    // EXPECT, because ASSERT macros return from the function and cannot be used in a constructor.
    EXPECT_TRUE(makeDirs(box.root.at("/tmp")));
    start();
  }
  httplib::Result upgrade(const std::string& body) { return luci("POST", "/api/upgrade-plugin", body); }
  static std::string urlBody(const std::string& url) { return Json{{"url", url}}.dump(); }
  // Needed because the route answers before the download has ended; polls the log for up to ten
  // seconds.
  bool waitLogged(const std::string& text) {
    return testing::waitUntil([&] { return box.logged(text); }, std::chrono::seconds(10));
  }
};

// Joins status and body so that one comparison covers both, e.g. "409 ..."; a failed request
// becomes "no answer" instead of a null dereference.
std::string answerOf(const httplib::Result& r) {
  return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
}

TEST(UpgradePluginRoute, RefusesWhatWasNotOfferedOverHTTPS) {
  UpgradeRig rig;
  const std::string offered = rig.mirror.url("/pkg/missing.ipk");
  const std::string invalid = "400 {\"error\":\"下载地址无效\"}\n";
  EXPECT_EQ(answerOf(rig.upgrade(UpgradeRig::urlBody(offered))), invalid) << "no update check yet";

  // This request makes the offer known to the server; without it every URL below would be refused
  // for the same reason as the one above.
  auto check = rig.luci("GET", "/api/check-update");
  ASSERT_TRUE(check);
  ASSERT_EQ(check->status, 200) << check->body;

  // The order goes from malformed bodies through missing or blank URLs to unacceptable ones. The
  // last two show that the match is on the whole URL: same host with another path, and the offered
  // URL with "?x=1" added, both fail.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"not json", "400 {\"error\":\"参数错误\"}\n"},
      {R"({"url": 5})", "400 {\"error\":\"参数错误\"}\n"},
      {"{}", "400 {\"error\":\"缺少下载地址\"}\n"},
      {UpgradeRig::urlBody(" \t "), "400 {\"error\":\"缺少下载地址\"}\n"},
      {UpgradeRig::urlBody("http://127.0.0.1/pkg/tandu.ipk"), invalid},
      {UpgradeRig::urlBody("ftp://127.0.0.1/pkg/tandu.ipk"), invalid},
      {UpgradeRig::urlBody("https:///pkg/tandu.ipk"), invalid},
      {UpgradeRig::urlBody(rig.mirror.url("/pkg/other.ipk")), invalid},
      {UpgradeRig::urlBody(offered + "?x=1"), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(answerOf(rig.upgrade(c.body)), c.answer) << c.body;
  EXPECT_FALSE(rig.box.logged("[插件升级]")) << "nothing was started";
}

TEST(UpgradePluginRoute, OneAtATimeAndARefusedDownloadLeavesNothing) {
  testing::EnginePortLock portLock;  // the download asks whether an engine's proxy listens
  UpgradeRig rig;
  ASSERT_TRUE(rig.luci("GET", "/api/check-update"));
  const std::string url = rig.mirror.url("/pkg/missing.ipk");

  // The padded URL is accepted, and the log line checked below shows it without the spaces.
  EXPECT_EQ(answerOf(rig.upgrade(UpgradeRig::urlBody(" " + url + " "))), "200 {\"message\":\"升级中，请等待...\"}\n");
  // Sent at once, while the first attempt still holds the slot.
  auto second = rig.upgrade(UpgradeRig::urlBody(url));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409) << second->body;

  // The mirror was given no content for this path, hence the 404.
  ASSERT_TRUE(rig.waitLogged("[插件升级] 下载失败，HTTP状态码: 404"));
  EXPECT_TRUE(rig.box.logged("[插件升级] 开始下载: format=ipk url=" + url));
  // Checked without waiting, so the download's leftovers must be gone before the failure is
  // logged.
  EXPECT_TRUE(std::filesystem::is_empty(rig.box.root.at("/tmp")));
  EXPECT_FALSE(fileExists(rig.box.root.at("/var/log/tandu-proxy-upgrade.log")));

  // The finished attempt frees the way for the next.
  testing::waitUntil([&] { return rig.upgrade(UpgradeRig::urlBody(url))->status != 409; }, std::chrono::seconds(5));
  testing::waitUntil([&] { return rig.box.loggedCount("[插件升级] 下载失败，HTTP状态码: 404") >= 2; },
                     std::chrono::seconds(5));
  // Polling stops at the first answer other than 409, so exactly one more attempt starts; requests
  // answered 409 must not log a download.
  EXPECT_EQ(rig.box.loggedCount("[插件升级] 开始下载"), 2) << "a second attempt ran";
}

// The upgrade script as the router's shell runs it: a stand-in package
// manager and init script record their arguments.
TEST(UpgradeScript, InstallsRestartsAndRemovesItself) {
  testing::TempDir dir;
  const std::string calls = dir.file("calls");
  ASSERT_TRUE(makeDirs(dir.file("bin")));
  for (const char* tool : {"opkg", "apk", "init"}) {
    ASSERT_TRUE(writeFile(dir.file(std::string("bin/") + tool),
                          std::string("#!/bin/sh\necho \"") + tool + " $*\" >> \"" + calls + "\"\nexit 3\n", 0755));
  }
  // An empty install command means that the package is itself a shell script to be run, as for
  // "run".
  struct Case {
    const char* format;
    std::string install;
  } cases[] = {{"ipk", "opkg install --force-reinstall "}, {"apk", "apk add --allow-untrusted "}, {"run", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(calls, "", 0644));
    // The space, quotes and dollar sign break any command in the script that does not quote the
    // path properly.
    const std::string pkg = dir.file(std::string("pkg \"$x\".") + c.format);
    // Not executable and without an interpreter line, so the "run" case works only if the script
    // hands it to a shell; $0 then records the path it was given.
    ASSERT_TRUE(writeFile(pkg, std::string("echo \"run-package $0\" >> \"") + calls + "\"\n", 0644));
    UpgradeScript script{c.format,
                         pkg,
                         dir.file("helper.sh"),
                         dir.file("upgrade.log"),
                         dir.file("bin/init"),
                         "2026-01-02T03:04:05+08:00"};
    ASSERT_TRUE(writeFile(script.scriptPath, script.text(), 0700));
    Command cmd{{"/bin/sh", script.scriptPath}, std::nullopt, std::nullopt, std::chrono::seconds(20)};
    cmd.env = std::vector<std::string>{"PATH=" + dir.file("bin") + ":/usr/bin:/bin"};
    auto r = SystemCommandRunner().run(cmd);
    // The script itself must succeed although the tools it calls return 3.
    ASSERT_TRUE(r && r->ok()) << (r ? r->combined() : r.error().message());
    std::string expectInstall = c.install.empty() ? "run-package " + pkg : c.install + pkg;
    // One exact comparison fixes the arguments, the order (install before restart) and that
    // nothing else was called.
    EXPECT_EQ(*readFile(calls), expectInstall + "\ninit restart\n") << c.format;
    std::string log = *readFile(script.logPath);
    EXPECT_NE(log.find("[2026-01-02T03:04:05+08:00] helper started: format=" + std::string(c.format) + " pkg=" + pkg),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.install.empty() ? "install rc=0" : "install rc=3"), std::string::npos) << log;
    EXPECT_NE(log.find("restart rc=3"), std::string::npos) << log;
    // Package and script are removed whether the install succeeded or failed.
    EXPECT_FALSE(fileExists(pkg));
    EXPECT_FALSE(fileExists(script.scriptPath));
  }
}

}  // namespace
}  // namespace korb
