// Add and update requests: decoding, the secrets an update keeps, and the
// rules each field is normalised by, in the order they apply.
#include <gtest/gtest.h>

#include "self_hosted/self_hosted_request.h"
#include "support/test_certificates.h"

namespace korb {
namespace {

// A request that passes each rule, with padding, capitals and a trailing dot left in to be cleaned
// up. Ports, login method and TLS settings stay unset, so tests also see the defaults.
SelfHostedServerRequest valid() {
  SelfHostedServerRequest r;
  r.name = " 东京 ";
  r.host = "VPS.Example.";
  r.sshUser = " root ";
  r.sshPassword = " pass word ";
  return r;
}

TEST(SelfHostedRequest, ANormalisedRequest) {
  SelfHostedServerRequest r = valid();
  // Country codes are normalised too: "uk" becomes the ISO code GB.
  r.country = "uk";
  r.sni = "WWW.Example.org.";
  r.tlsName = " VPN.Example ";
  r.sshPrivateKey = "KEY";  // dropped: the method is password
  r.sshKeyPassphrase = "pp";
  r.tlsCertPem = "PEM";  // dropped: not an upload
  auto got = normalizeSelfHostedRequest(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "东京");
  EXPECT_EQ(got->host, "vps.example");
  EXPECT_EQ(got->sshUser, "root");
  EXPECT_EQ(got->sshPassword, " pass word ");  // passwords are taken as typed
  EXPECT_EQ(got->sshAuthMethod, "password");
  EXPECT_EQ(got->sshPrivateKey, "");
  // Dropped to no value at all and not to an empty string; requests keep the two apart.
  EXPECT_EQ(got->sshKeyPassphrase, std::nullopt);
  // Neither port was sent, so SSH gets 22 and Xray 443.
  EXPECT_EQ(got->sshPort, 22);
  EXPECT_EQ(got->xrayPort, 443);
  EXPECT_EQ(got->country, "GB");
  EXPECT_EQ(got->sni, "www.example.org");
  EXPECT_EQ(got->tlsName, "vpn.example");
  EXPECT_EQ(got->tlsSource, "remote");
  EXPECT_EQ(got->tlsCertPem, "");

  // The password from valid() stays in this request, so both credentials are present and the
  // method decides which one survives.
  SelfHostedServerRequest key = valid();
  key.sshAuthMethod = " private_key ";
  key.sshPrivateKey = "\n-----KEY-----\n";
  SelfHostedServer seen;
  // The optional check receives a server record made from the request, with method and key already
  // trimmed. It is copied out here so that the state at that moment can be compared with the final
  // result.
  auto checked = normalizeSelfHostedRequest(key, [&](const SelfHostedServer& s) -> Status {
    seen = s;
    return {};
  });
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->sshPassword, "");
  EXPECT_EQ(checked->sshPrivateKey, "-----KEY-----");
  EXPECT_EQ(seen.sshAuthMethod, "private_key");
  EXPECT_EQ(seen.sshPrivateKey, "-----KEY-----");
  EXPECT_EQ(seen.sshPassword, " pass word ");  // the check sees the credentials before the unused ones go
}

TEST(SelfHostedRequest, TheFirstBrokenRuleAnswers) {
  using Edit = void (*)(SelfHostedServerRequest&);
  // Each edit breaks one rule in a request that is otherwise valid, so the message names the rule
  // that answered. The edits capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* what;
    Edit edit;
    const char* error;
  } cases[] = {
      {"source", [](SelfHostedServerRequest& r) { r.tlsSource = "usb"; }, "不支持的证书来源"},
      {"mode", [](SelfHostedServerRequest& r) { r.tlsMode = "manual"; }, "不支持的证书处理方式"},
      {"empty name", [](SelfHostedServerRequest& r) { r.name = "  "; }, "服务器名称不能为空"},
      {"name of 201 characters",
       [](SelfHostedServerRequest& r) {
         r.name.clear();
         // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so
         // 201 of them are 603 bytes, and the 200 accepted further down are 600.
         for (int i = 0; i < 201; ++i) r.name += "名";
       },
       "服务器名称不能超过 200 个字符"},
      {"host", [](SelfHostedServerRequest& r) { r.host = "a..b"; }, "服务器地址格式无效"},
      {"user", [](SelfHostedServerRequest& r) { r.sshUser = "ro\not"; }, "SSH 用户名不能为空"},
      {"empty user", [](SelfHostedServerRequest& r) { r.sshUser = ""; }, "SSH 用户名不能为空"},
      {"method", [](SelfHostedServerRequest& r) { r.sshAuthMethod = "kerberos"; }, "不支持的 SSH 登录方式"},
      {"SSH port", [](SelfHostedServerRequest& r) { r.sshPort = 65536; }, "SSH 端口必须在 1-65535 之间"},
      {"Xray port", [](SelfHostedServerRequest& r) { r.xrayPort = -1; }, "Xray 端口必须在 1-65535 之间"},
      {"Xray port on the default SSH port", [](SelfHostedServerRequest& r) { r.xrayPort = 22; },
       "SSH 与节点端口不能相同"},
      {"SNI", [](SelfHostedServerRequest& r) { r.sni = "192.0.2.1"; }, "Reality SNI 必须是有效域名"},
      {"ACME without mail",
       [](SelfHostedServerRequest& r) {
         // A name without an email is a half-filled form and is refused at once. With both left
         // empty, the same mode is accepted at the end of this test.
         r.tlsMode = "acme";
         r.tlsName = "vpn.example";
       },
       "自动申请需要域名和有效邮箱"},
      {"files without paths",
       [](SelfHostedServerRequest& r) {
         // The source defaults to remote, so this mode needs paths on the server. Giving only the
         // name again counts as half-filled.
         r.tlsMode = "existing";
         r.tlsName = "vpn.example";
       },
       "请填写远端证书和私钥的绝对路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelfHostedServerRequest r = valid();
    // In the case with Xray on port 22, no SSH port is sent. The clash is found only because the
    // default 22 is filled in before the two ports are compared.
    c.edit(r);
    auto got = normalizeSelfHostedRequest(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A name of exactly 200 characters is fine.
  SelfHostedServerRequest r = valid();
  r.name.clear();
  for (int i = 0; i < 200; ++i) r.name += "名";
  EXPECT_TRUE(normalizeSelfHostedRequest(r));
  // ACME or remote files with nothing filled in are checked at deploy time.
  r = valid();
  r.tlsMode = "acme";
  EXPECT_TRUE(normalizeSelfHostedRequest(r));
  // The credential check speaks for itself.
  auto refused =
      normalizeSelfHostedRequest(valid(), [](const SelfHostedServer&) -> Status { return fail("SSH 密码不能为空"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH 密码不能为空");
}

// Every text of a record has a bound, each with its own text; a value at
// the bound passes it. A 700 KB user name or password is refused before a
// login is tried with it.
TEST(SelfHostedRequest, TextsPastTheirBoundAreRefused) {
  using Field = std::string SelfHostedServerRequest::*;
  // Pointers to members let one loop try fields that differ only in their bound and message. The
  // bounds are in bytes, unlike the one for the server name.
  const struct {
    Field field;
    size_t bound;
    const char* error;
  } cases[] = {
      {&SelfHostedServerRequest::sshUser, 256, "SSH 用户名不能超过 256 个字节"},
      {&SelfHostedServerRequest::sshPassword, 1024, "SSH 密码不能超过 1024 个字节"},
      {&SelfHostedServerRequest::sshPrivateKey, 16384, "SSH 私钥不能超过 16 KiB"},
      {&SelfHostedServerRequest::tlsEmail, 254, "证书邮箱不能超过 254 个字节"},
      {&SelfHostedServerRequest::tlsCertFile, 4096, "证书路径不能超过 4096 个字节"},
      {&SelfHostedServerRequest::tlsKeyFileName, 255, "证书文件名不能超过 255 个字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SelfHostedServerRequest r = valid();
    // One past the bound, for example 257 bytes for the user name. The login method stays
    // password, yet an overlong private key is refused too, so bounds are checked before unused
    // credentials are dropped.
    r.*c.field = std::string(c.bound + 1, 'a');
    // Stands in for the login. Reaching it with an overlong text fails the test, which fixes the
    // order: bounds first, credential check after.
    auto got = normalizeSelfHostedRequest(r, [](const SelfHostedServer&) -> Status {
      ADD_FAILURE() << "a login was tried";
      return {};
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    r.*c.field = std::string(c.bound, 'a');
    got = normalizeSelfHostedRequest(r);
    // A text at its bound may still break some other rule, so success is not required, only that
    // this bound's message does not appear.
    if (!got) {
      EXPECT_NE(got.error().message(), c.error) << "at the bound";
    }
  }
  SelfHostedServerRequest r = valid();
  // 700 << 10 is 716800 bytes, far over the password bound of 1024.
  r.sshPassword = std::string(700 << 10, 'p');
  ASSERT_FALSE(normalizeSelfHostedRequest(r));
  r = valid();
  // The passphrase is optional and not a plain string, so it does not fit the table's member
  // pointer type and gets its own check.
  r.sshKeyPassphrase = std::string(1025, 'p');
  auto got = normalizeSelfHostedRequest(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "私钥密码不能超过 1024 个字节");
}

TEST(SelfHostedRequest, AnUploadedPairIsKeptAndChecked) {
  // The certificate runs to the end of the year 9999, so the test does not start failing as time
  // passes.
  const auto pair = testing::makeCertificate({.subjectAltNames = "DNS:vpn.example", .notAfter = "99991231235959Z"});
  SelfHostedServerRequest r = valid();
  r.tlsMode = "existing";
  r.tlsSource = "local";
  r.tlsName = "vpn.example";
  r.tlsCertPem = pair.certPem;
  r.tlsKeyPem = pair.keyPem;
  r.tlsCertFileName = "fullchain.pem";
  auto got = normalizeSelfHostedRequest(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tlsCertPem, pair.certPem);
  EXPECT_EQ(got->tlsCertFileName, "fullchain.pem");
  // Only the name changes. The certificate and key still match each other, so the refusal comes
  // from comparing the name with the certificate's own names.
  r.tlsName = "other.example";
  auto wrong = normalizeSelfHostedRequest(r);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "证书不包含填写的 TLS 域名");
}

TEST(SelfHostedRequest, AnUpdateKeepsTheStoredSecrets) {
  SelfHostedServer stored;
  stored.sshAuthMethod = "private_key";
  stored.sshPassword = "old-pass";
  stored.sshPrivateKey = "OLD KEY";
  stored.sshKeyPassphrase = "old-pp";

  // An empty request stands for an update that touches no login field, so the method and all three
  // secrets come from the stored record.
  SelfHostedServerRequest keep;
  mergeSelfHostedSSHCredentials(keep, stored);
  EXPECT_EQ(keep.sshAuthMethod, "private_key");
  EXPECT_EQ(keep.sshPassword, "old-pass");
  EXPECT_EQ(keep.sshPrivateKey, "OLD KEY");
  EXPECT_EQ(keep.sshKeyPassphrase, "old-pp");

  // The stored passphrase belongs to the old key. Carrying it over to the new one would pair it
  // with a key it was never meant for, so it becomes empty.
  SelfHostedServerRequest newKey;
  newKey.sshPrivateKey = "NEW KEY";
  mergeSelfHostedSSHCredentials(newKey, stored);
  EXPECT_EQ(newKey.sshPrivateKey, "NEW KEY");
  EXPECT_EQ(newKey.sshKeyPassphrase, "");  // a new key brings its own passphrase, or none

  // A key of nothing but white space counts as not sent, so the stored key stays. The passphrase
  // that was sent still wins over the stored one.
  SelfHostedServerRequest blankKey;
  blankKey.sshPrivateKey = " \n";
  blankKey.sshKeyPassphrase = "sent";
  mergeSelfHostedSSHCredentials(blankKey, stored);
  EXPECT_EQ(blankKey.sshPrivateKey, "OLD KEY");
  EXPECT_EQ(blankKey.sshKeyPassphrase, "sent");

  // Neither side names a login method, so the merge itself settles on password.
  SelfHostedServer noMethod;
  SelfHostedServerRequest r;
  mergeSelfHostedSSHCredentials(r, noMethod);
  EXPECT_EQ(r.sshAuthMethod, "password");
}

TEST(SelfHostedRequest, AnUpdateKeepsTheStoredUpload) {
  SelfHostedServer stored;
  stored.tlsSource = "local";
  stored.tlsCertPem = "CHAIN";
  stored.tlsKeyPem = "KEY";
  stored.tlsCertFileName = "chain.pem";
  stored.tlsKeyFileName = "key.pem";
  // Certificate and key are merged separately, each together with its file name. Replacing only
  // the key leaves the stored chain and its name in place.
  SelfHostedServerRequest r;
  r.tlsKeyPem = "NEW KEY";
  r.tlsKeyFileName = "new.pem";
  mergeSelfHostedCertificate(r, stored);
  EXPECT_EQ(r.tlsSource, "local");
  EXPECT_EQ(r.tlsCertPem, "CHAIN");
  EXPECT_EQ(r.tlsCertFileName, "chain.pem");
  EXPECT_EQ(r.tlsKeyPem, "NEW KEY");
  EXPECT_EQ(r.tlsKeyFileName, "new.pem");
  // Asking for remote files switches away from the upload, so the stored certificate must not come
  // along.
  SelfHostedServerRequest remote;
  remote.tlsSource = "remote";
  mergeSelfHostedCertificate(remote, stored);
  EXPECT_EQ(remote.tlsCertPem, "");
}

TEST(SelfHostedRequest, Decoding) {
  // Names match regardless of case, as "SNI" shows, and unknown members are ignored. A null
  // passphrase reads as not sent.
  auto r = decodeSelfHostedServerRequest({{"name", "a"},
                                          {"ssh_port", 2222},
                                          {"ssh_key_passphrase", nullptr},
                                          {"SNI", "upper.example"},
                                          {"unknown", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->sshPort, 2222);
  EXPECT_EQ(r->sshKeyPassphrase, std::nullopt);
  EXPECT_EQ(r->sni, "upper.example");
  // An empty passphrase stays distinct from a missing one. The merge depends on this, since a
  // missing one is what it fills from the stored record.
  EXPECT_EQ(decodeSelfHostedServerRequest({{"ssh_key_passphrase", ""}})->sshKeyPassphrase, "");
  // A null body decodes to an empty request, whereas the array below is refused.
  EXPECT_TRUE(decodeSelfHostedServerRequest(nullptr));
  // Types are not converted: a port sent as text, a number as a name and a fractional port are
  // each an error.
  EXPECT_FALSE(decodeSelfHostedServerRequest({{"ssh_port", "22"}}));
  EXPECT_FALSE(decodeSelfHostedServerRequest({{"name", 5}}));
  EXPECT_FALSE(decodeSelfHostedServerRequest({{"xray_port", 1.5}}));
  EXPECT_FALSE(decodeSelfHostedServerRequest(nlohmann::json::array()));

  SelfHostedServerRequest n = valid();
  // The stored record has no notion of "not sent", so a missing passphrase becomes an empty string
  // when a new server is made.
  n.sshKeyPassphrase = std::nullopt;
  EXPECT_EQ(newSelfHostedServer(*normalizeSelfHostedRequest(n)).sshKeyPassphrase, "");
}

}  // namespace
}  // namespace korb
