// The self-hosted routes over HTTP: the server list keeps every secret in
// the service, and the certificate check answers for an uploaded pair (the
// table of bad pairs is the checker's own test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "api_rig.h"
#include "base/strf.h"
#include "support/raw_client.h"
#include "support/refused_port.h"
#include "support/silent_listener.h"
#include "support/store_edits.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::APIRig;
using testing::makeCertificate;

TEST(SelfHostedRoutes, TheListShowsNoSecret) {
  APIRig rig;
  SelfHostedServer s;
  s.name = "vps";
  s.host = "203.0.113.5";
  s.sshUser = "root";
  s.sshPassword = "pw-1f2e3d";
  s.sshPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----key-7a6b5c";
  s.sshKeyPassphrase = "phrase-9c8d";
  s.tlsSource = "local";
  s.tlsCertPem = "-----BEGIN CERTIFICATE-----chain-4e5f";
  s.tlsKeyPem = "-----BEGIN PRIVATE KEY-----tlskey-0a1b";
  s.realityPrivateKey = "reality-2c3d4e";
  s.deployLog = "12:00:00 log-5f6a\n";
  s.networkShares = {SelfHostedNetworkShare{.deviceId = "dev", .uuid = "share-uuid-6b7c", .publicKey = "pk-8d9e"}};
  testing::edit(*rig.box.store, &StoreEdit::AddSelfHostedServer, s);
  rig.start();

  auto res = rig.luci("GET", "/api/self-hosted/servers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  for (const char* secret : {"pw-1f2e3d", "key-7a6b5c", "phrase-9c8d", "chain-4e5f", "tlskey-0a1b", "reality-2c3d4e",
                             "log-5f6a", "share-uuid-6b7c", "pk-8d9e"}) {
    EXPECT_EQ(res->body.find(secret), std::string::npos) << secret;
  }
  const auto body = nlohmann::json::parse(res->body);
  ASSERT_EQ(body["servers"].size(), 1u);
  EXPECT_EQ(body["servers"][0]["has_password"], true);
  EXPECT_EQ(body["protocols"].size(), 11u);
}

TEST(SelfHostedRoutes, CertificateCheck) {
  APIRig rig;
  const auto pair = makeCertificate(
      {.subjectAltNames = "DNS:vpn.example", .notBefore = "20200101000000Z", .notAfter = "20991231235959Z"});
  SelfHostedServer stored;
  stored.name = "uploaded";
  stored.tlsSource = "local";
  stored.tlsMode = "existing";
  stored.tlsCertPem = pair.certPem;
  stored.tlsKeyPem = pair.keyPem;
  const int32_t id = testing::edit(*rig.box.store, &StoreEdit::AddSelfHostedServer, stored);
  rig.start();

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;  // "not_after" or the error
  } cases[] = {
      {"the request's own pair",
       nlohmann::json{{"tls_name", " vpn.example "}, {"tls_cert_pem", pair.certPem}, {"tls_key_pem", pair.keyPem}}
           .dump(),
       200, "2099-12-31"},
      {"the stored pair for the request's name",
       nlohmann::json{{"id", id}, {"tls_source", "local"}, {"tls_name", "vpn.example"}}.dump(), 200, "2099-12-31"},
      {"a name the certificate lacks", nlohmann::json{{"id", id}, {"tls_name", "other.example"}}.dump(), 400,
       "证书不包含填写的 TLS 域名"},
      {"a server that is gone", nlohmann::json{{"id", id + 1}}.dump(), 404, "自建服务器不存在"},
      {"not JSON", "{", 400, "证书文件参数错误或过大"},
      {"over its limit", std::string(786433, ' '), 400, "证书文件参数错误或过大"},
      {"over the server's limit", std::string((1 << 20) + 1, ' '), 400, "证书文件参数错误或过大"},
  };
  for (const auto& c : cases) {
    auto res = rig.luci("POST", "/api/self-hosted/certificate/check", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    const auto body = nlohmann::json::parse(res->body);
    if (c.status == 200) {
      EXPECT_EQ(body["message"], "域名、有效期及私钥匹配") << c.what;
      EXPECT_EQ(body["not_after"], c.answer) << c.what;
    } else {
      EXPECT_EQ(body["error"], c.answer) << c.what;
    }
  }
  auto get = rig.luci("GET", "/api/self-hosted/certificate/check");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "");
}

nlohmann::json with(nlohmann::json base, const nlohmann::json& patch) {
  base.update(patch);
  return base;
}

// The servers API where no server is contacted: its answers and texts.
TEST(SelfHostedRoutes, TheServersTable) {
  APIRig rig;
  rig.start();
  auto call = [&](const char* method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto res = rig.luci(method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(res) << method << " " << path;
    return std::make_pair(res ? res->status : 0, res ? nlohmann::json::parse(res->body, nullptr, false) : nullptr);
  };
  const nlohmann::json vps = {
      {"name", "vps"}, {"host", "HTTPS://Root@VPS.Example.com:8443/x"}, {"ssh_user", "root"}, {"ssh_password", "pw"}};
  auto [st, added] = call("POST", "/api/self-hosted/servers", vps);
  ASSERT_EQ(st, 200) << added;
  EXPECT_EQ(added["message"], "自建服务器已添加");
  const int id = added["id"];

  struct Case {
    const char* what;
    const char* method;
    std::string path;
    nlohmann::json body;
    int status;
    std::string error;
  } cases[] = {
      {"same host and port", "POST", "/api/self-hosted/servers", with(vps, {{"host", "vps.example.com"}}), 409,
       "该 SSH 服务器已存在"},
      {"no password", "POST", "/api/self-hosted/servers", with(vps, {{"host", "b.example"}, {"ssh_password", ""}}), 400,
       "SSH 密码不能为空"},
      {"equal ports", "POST", "/api/self-hosted/servers", with(vps, {{"host", "c.example"}, {"xray_port", 22}}), 400,
       "SSH 与节点端口不能相同"},
      {"a name too long", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "d.example"}, {"name", std::string(201, 'n')}}), 400, "服务器名称不能超过 200 个字符"},
      // libssh reads C strings: it would log in with less than is stored.
      {"a NUL in the password", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "e.example"}, {"ssh_password", std::string("pw\0rest", 7)}}), 400,
       "SSH 密码不能包含控制字符"},
      {"an escape in the password", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "e.example"}, {"ssh_password", "pw\x1b[2J"}}), 400, "SSH 密码不能包含控制字符"},
      {"a NUL in the user", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "e.example"}, {"ssh_user", std::string("root\0x", 6)}}), 400, "SSH 用户名不能为空"},
      {"a NUL in the host", "POST", "/api/self-hosted/servers", with(vps, {{"host", std::string("e.example\0x", 11)}}),
       400, "服务器地址格式无效"},
      {"a NUL in the key's passphrase", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "e.example"}, {"ssh_key_passphrase", std::string("p\0", 2)}}), 400,
       "SSH 私钥无效、格式不支持或私钥密码不正确（支持 OpenSSH / PEM 私钥）"},
      {"a NUL in a certificate path", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "e.example"}, {"tls_cert_file", std::string("/etc/c\0.pem", 11)}}), 400,
       "请填写远端证书和私钥的绝对路径"},
      {"a NUL in the name", "POST", "/api/self-hosted/servers",
       with(vps, {{"host", "e.example"}, {"name", std::string("v\0ps", 4)}}), 400, "参数错误"},
      {"a NUL in the name of an edit", "PUT", "/api/self-hosted/servers",
       with(vps, {{"id", id}, {"name", std::string("v\0ps", 4)}}), 400, "参数错误"},
      {"a NUL in a link's name",
       "PUT",
       "/api/self-hosted/links",
       {{"id", id}, {"link_id", 1}, {"name", std::string("a\0b", 3)}},
       400,
       "参数错误"},
      {"a NUL in a new node's name",
       "POST",
       "/api/self-hosted/generate",
       {{"id", id}, {"protocol", "vless"}, {"name", std::string("a\0b", 3)}},
       400,
       "参数错误"},
      {"not JSON", "POST", "/api/self-hosted/servers", nullptr, 400, "参数错误"},
      {"PUT without id", "PUT", "/api/self-hosted/servers", nlohmann::json(vps), 400, "参数错误"},
      {"PUT of none", "PUT", "/api/self-hosted/servers", with(vps, {{"id", id + 7}}), 404, "自建服务器不存在"},
      {"DELETE without id", "DELETE", "/api/self-hosted/servers", nullptr, 400, "无效的服务器 ID"},
      {"log of none", "GET", strf("/api/self-hosted/log?id=%d", id + 7), nullptr, 404, "自建服务器不存在"},
      {"test without id", "POST", "/api/self-hosted/test", nullptr, 400, "无效的服务器 ID"},
      {"deploy of none", "POST", strf("/api/self-hosted/deploy?id=%d", id + 7), nullptr, 404, "自建服务器不存在"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(body["error"], c.error) << c.what;
  }

  // An edit that leaves the secrets out keeps them; the host is the URL's.
  auto [putStatus, put] = call("PUT", "/api/self-hosted/servers",
                               {{"id", id}, {"name", "renamed"}, {"host", "vps.example.com"}, {"ssh_user", "root"}});
  EXPECT_EQ(putStatus, 200) << put;
  auto [listStatus, list] = call("GET", "/api/self-hosted/servers");
  ASSERT_EQ(list["servers"].size(), 1u);
  EXPECT_EQ(list["servers"][0]["name"], "renamed");
  EXPECT_EQ(list["servers"][0]["host"], "vps.example.com");
  EXPECT_EQ(list["servers"][0]["has_password"], true);
  auto [logStatus, log] = call("GET", strf("/api/self-hosted/log?id=%d", id));
  EXPECT_EQ(log, nlohmann::json({{"status", "pending"}, {"deploy_log", ""}, {"last_error", ""}}));

  // A record without links goes without a connection.
  auto [delStatus, del] = call("DELETE", strf("/api/self-hosted/servers?id=%d", id));
  EXPECT_EQ(delStatus, 200) << del;
  EXPECT_EQ(del["message"], "服务器及其远端账号已删除");
  EXPECT_FALSE(rig.box.store->GetSelfHostedServer(id));
}

// Pages give up on server tests whose servers never answer (a closed tab,
// the browser's own time-out): each dial ends with its client, long before
// the dial's own time-out, so the few long-work threads serve the next
// request at once. Nothing was found wrong with those servers, so their
// records keep no failure.
TEST(SelfHostedRoutes, TestsWhoseClientsLeftGiveBackTheirThreads) {
  APIRig rig;
  auto addServer = [&](int sshPort) {
    SelfHostedServer s;
    s.name = strf("vps %d", sshPort);
    s.host = "127.0.0.1";
    s.sshPort = sshPort;
    s.sshUser = "root";
    s.sshPassword = "pw";
    return testing::edit(*rig.box.store, &StoreEdit::AddSelfHostedServer, s);
  };
  // Servers that take the connection and never say a word: four tests take
  // the long work's four threads, two wait for one.
  std::vector<std::unique_ptr<testing::SilentListener>> mute;
  std::vector<int32_t> abandoned;
  for (int i = 0; i < 6; ++i) {
    mute.push_back(std::make_unique<testing::SilentListener>());
    ASSERT_GT(mute.back()->port(), 0);
    abandoned.push_back(addServer(mute.back()->port()));
  }
  testing::RefusedPort refused;
  const int32_t later = addServer(refused.port());  // its dial fails at once
  rig.start();
  auto request = [&](const char* method, const std::string& path) {
    return strf(
        "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-LuCI-Request: 1\r\nOrigin: http://127.0.0.1:%d\r\n"
        "Content-Length: 0\r\n\r\n",
        method, path, rig.port, rig.port);
  };
  auto dials = [&] {
    size_t n = 0;
    for (const auto& l : mute) n += l->connections();
    return n;
  };

  std::vector<std::unique_ptr<testing::Client>> pages;
  for (int32_t id : abandoned) {
    pages.push_back(std::make_unique<testing::Client>(rig.port));
    ASSERT_TRUE(pages.back()->send(request("POST", strf("/api/self-hosted/test?id=%d", id))));
  }
  ASSERT_TRUE(testing::waitUntil([&] { return dials() == 4; }, 10s)) << dials() << " dials under way";
  pages.clear();
  const auto left = std::chrono::steady_clock::now();

  testing::Client quick(rig.port), next(rig.port);
  ASSERT_TRUE(quick.send(request("GET", "/api/self-hosted/servers")));
  EXPECT_EQ(quick.readAnswer(5s), 200);
  ASSERT_TRUE(next.send(request("POST", strf("/api/self-hosted/test?id=%d", later))));
  std::string body;
  EXPECT_EQ(next.readAnswer(40s, nullptr, &body), 400) << body;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
  std::printf("the next long request was answered %lld ms after the pages left\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 8s) << "the abandoned tests held the long work until their dials timed out";
  EXPECT_EQ(dials(), 4u) << "a test that was still waiting for a thread ran all the same";
  for (int32_t id : abandoned) EXPECT_EQ(rig.box.store->GetSelfHostedServer(id)->lastError, "") << id;
}

}  // namespace
}  // namespace korb
