// The check of a certificate and key uploaded from the page, and the
// certificate check answer built on it.
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "self_hosted/self_hosted_certificate.h"
#include "support/test_certificates.h"

namespace korb {
namespace {

using namespace std::chrono;
using testing::CertificateOptions;
using testing::CertificatePair;
using testing::makeCertificate;

// 2026-01-01T00:00:00Z
FakeClock clockAt(sys_seconds t = sys_days{year{2026} / 1 / 1}) { return FakeClock(WallTime(t)); }

SelfHostedServer upload(const CertificatePair& p, const std::string& name) {
  SelfHostedServer s;
  s.tlsCertPem = p.certPem;
  s.tlsKeyPem = p.keyPem;
  s.tlsName = name;
  return s;
}

TEST(LocalCertificate, TheTableOfUploads) {
  const CertificatePair good = makeCertificate({.subjectAltNames = "DNS:vpn.example,DNS:*.cdn.example,IP:192.0.2.7"});
  const std::string tooBig = good.certPem + std::string(262144 - good.certPem.size() + 1, '\n');
  struct Case {
    const char* what;
    CertificatePair pair;
    std::string name;
    const char* error;  // null: accepted
  } cases[] = {
      {"DNS name", good, "vpn.example", nullptr},
      {"IP address", good, "192.0.2.7", nullptr},
      {"wildcard", good, "a.cdn.example", nullptr},
      {"wildcard covers one label only", good, "a.b.cdn.example", "证书不包含填写的 TLS 域名"},
      {"wrong name", good, "other.example", "证书不包含填写的 TLS 域名"},
      {"wrong IP", good, "192.0.2.8", "证书不包含填写的 TLS 域名"},
      {"no name", good, "", "证书不包含填写的 TLS 域名"},
      {"common name only", makeCertificate({.commonName = "cn.example"}), "cn.example", "证书不包含填写的 TLS 域名"},
      {"expired", makeCertificate({.subjectAltNames = "DNS:vpn.example", .notAfter = "20251231235959Z"}), "vpn.example",
       "TLS 证书已过期或尚未生效"},
      {"not yet valid", makeCertificate({.subjectAltNames = "DNS:vpn.example", .notBefore = "20260101000001Z"}),
       "vpn.example", "TLS 证书已过期或尚未生效"},
      {"ends exactly now", makeCertificate({.subjectAltNames = "DNS:vpn.example", .notAfter = "20260101000000Z"}),
       "vpn.example", "TLS 证书已过期或尚未生效"},
      {"starts exactly now", makeCertificate({.subjectAltNames = "DNS:vpn.example", .notBefore = "20260101000000Z"}),
       "vpn.example", nullptr},
      {"valid beyond 2038", makeCertificate({.subjectAltNames = "DNS:vpn.example", .notAfter = "99991231235959Z"}),
       "vpn.example", nullptr},
      {"key of another pair",
       {good.certPem, testing::makeKeyPem()},
       "vpn.example",
       "证书校验失败：PEM 格式无效，或证书与私钥不匹配"},
      {"key that is no PEM",
       {good.certPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
       "vpn.example",
       "证书校验失败：PEM 格式无效，或证书与私钥不匹配"},
      {"encrypted key",
       {good.certPem, testing::encryptKeyPem(good.keyPem, "secret")},
       "vpn.example",
       "请选择 PEM 证书链（最多 256 KiB）及未加密的 PEM 私钥（最多 64 KiB）"},
      {"chain over 256 KiB",
       {tooBig, good.keyPem},
       "vpn.example",
       "请选择 PEM 证书链（最多 256 KiB）及未加密的 PEM 私钥（最多 64 KiB）"},
      {"key over 64 KiB",
       {good.certPem, good.keyPem + std::string(65536, '\n')},
       "vpn.example",
       "请选择 PEM 证书链（最多 256 KiB）及未加密的 PEM 私钥（最多 64 KiB）"},
      {"no certificate block",
       {good.keyPem, good.keyPem},
       "vpn.example",
       "请选择 PEM 证书链（最多 256 KiB）及未加密的 PEM 私钥（最多 64 KiB）"},
  };
  const FakeClock clock = clockAt();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = validateLocalSelfHostedCertificate(upload(c.pair, c.name), clock);
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Exactly at the size limit the chain is still read.
  const std::string atLimit = good.certPem + std::string(262144 - good.certPem.size(), '\n');
  EXPECT_TRUE(validateLocalSelfHostedCertificate(upload({atLimit, good.keyPem}, "vpn.example"), clock));
}

TEST(LocalCertificate, TheCheckAnswer) {
  const CertificatePair pair = makeCertificate({.subjectAltNames = "DNS:vpn.example", .notAfter = "20310705120000Z"});
  SelfHostedServer stored = upload(pair, "vpn.example");
  stored.id = 4;
  stored.tlsSource = "local";
  stored.tlsCertFileName = "fullchain.pem";
  auto lookup = [&](int32_t id) -> std::optional<SelfHostedServer> {
    if (id == stored.id) return stored;
    return std::nullopt;
  };
  const FakeClock clock = clockAt();

  // A request of its own.
  auto own = checkSelfHostedCertificate(
      {{"id", 0}, {"tls_name", " vpn.example "}, {"tls_cert_pem", pair.certPem}, {"tls_key_pem", pair.keyPem}}, lookup,
      clock);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body.dump(), R"({"message":"域名、有效期及私钥匹配","not_after":"2031-07-05"})");

  // The stored upload stands in for what the request leaves out.
  auto fromStore =
      checkSelfHostedCertificate({{"id", 4}, {"tls_source", "local"}, {"tls_name", "vpn.example"}}, lookup, clock);
  EXPECT_EQ(fromStore.status, 200) << fromStore.body.dump();
  auto otherName = checkSelfHostedCertificate({{"id", 4}, {"tls_name", "www.example"}}, lookup, clock);
  EXPECT_EQ(otherName.status, 400);
  EXPECT_EQ(otherName.body.dump(), R"({"error":"证书不包含填写的 TLS 域名"})");
  // A request that switches to the server's own files takes nothing stored.
  auto remote =
      checkSelfHostedCertificate({{"id", 4}, {"tls_source", "remote"}, {"tls_name", "vpn.example"}}, lookup, clock);
  EXPECT_EQ(remote.status, 400);

  auto missing = checkSelfHostedCertificate({{"id", 9}}, lookup, clock);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.dump(), R"({"error":"自建服务器不存在"})");
  for (const nlohmann::json& bad : {nlohmann::json{{"id", "4"}}, nlohmann::json::array(), nlohmann::json("x")}) {
    auto answer = checkSelfHostedCertificate(bad, lookup, clock);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body.dump(), R"({"error":"证书文件参数错误或过大"})");
  }
}

}  // namespace
}  // namespace korb
