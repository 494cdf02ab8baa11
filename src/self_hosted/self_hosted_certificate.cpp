#include "self_hosted/self_hosted_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "self_hosted/self_hosted_request.h"

namespace korb {

namespace {

constexpr size_t kMaxChain = 262144;
constexpr size_t kMaxKey = 65536;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// An encrypted key must never prompt: the callback has no pass phrase to give.
int noPassphrase(char*, int, int, void*) { return 0; }

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The certificates of a PEM chain in order; blocks of other kinds are skipped.
std::vector<X509Ptr> readChain(const std::string& pem) {
  std::vector<X509Ptr> chain;
  BioPtr bio = memoryBio(pem);
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
    if (!x) break;
    chain.emplace_back(x);
  }
  return chain;
}

// Seconds since the epoch of a calendar time in UTC, in 64 bits: a
// certificate may well outlive a 32-bit time_t.
int64_t unixSeconds(const std::tm& tm) {
  // Days from the civil date (proleptic Gregorian), after H. Hinnant.
  int64_t y = static_cast<int64_t>(tm.tm_year) + 1900;
  const int64_t m = tm.tm_mon + 1;
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

bool coversName(X509* leaf, std::string_view name) {
  std::string host(name);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  constexpr unsigned kFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (auto ip = parseIPAddr(host)) {
    const std::string canonical = ipAddrText(*ip);
    return X509_check_ip_asc(leaf, canonical.c_str(), kFlags) == 1;
  }
  return X509_check_host(leaf, host.data(), host.size(), kFlags, nullptr) == 1;
}

CertificateCheckAnswer errorAnswer(int status, std::string text) {
  return {status, nlohmann::ordered_json{{"error", std::move(text)}}};
}

}  // namespace

Result<LocalCertificate> validateLocalSelfHostedCertificate(const SelfHostedServer& s, const Clock& clock) {
  // The end of a chain and a refused key leave entries in the thread's
  // OpenSSL error queue; later TLS users on this thread must not read them
  // as their own.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  const std::string& certPem = s.tlsCertPem;
  const std::string& keyPem = s.tlsKeyPem;
  if (certPem.size() > kMaxChain || keyPem.size() > kMaxKey || certPem.find("BEGIN CERTIFICATE") == std::string::npos ||
      keyPem.find("ENCRYPTED") != std::string::npos) {
    return fail("请选择 PEM 证书链（最多 256 KiB）及未加密的 PEM 私钥（最多 64 KiB）");
  }
  std::vector<X509Ptr> chain = readChain(certPem);
  BioPtr keyBio = memoryBio(keyPem);
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (chain.empty() || !key || X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return fail("证书校验失败：PEM 格式无效，或证书与私钥不匹配");
  }
  X509* leaf = chain.front().get();
  std::tm from{}, until{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(leaf), &from) != 1 ||
      ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &until) != 1) {
    return fail("无法解析 TLS 证书");
  }
  LocalCertificate cert{unixSeconds(from), unixSeconds(until),
                        strf("%04d-%02d-%02d", until.tm_year + 1900, until.tm_mon + 1, until.tm_mday)};
  // Whole seconds suffice: the bounds are whole seconds, and a time inside
  // the last second before the end still lies before it.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  if (now < cert.notBefore || now >= cert.notAfter) return fail("TLS 证书已过期或尚未生效");
  if (!coversName(leaf, s.tlsName)) return fail("证书不包含填写的 TLS 域名");
  return cert;
}

CertificateCheckAnswer checkSelfHostedCertificate(const nlohmann::json& body,
                                                  const std::function<std::optional<SelfHostedServer>(int32_t)>& lookup,
                                                  const Clock& clock) {
  // A body of null reads as a request that sends nothing.
  auto req = body.is_object() || body.is_null() ? decodeSelfHostedServerRequest(body)
                                                : Result<SelfHostedServerRequest>(fail("not an object"));
  if (!req) return errorAnswer(400, "证书文件参数错误或过大");
  if (req->id > 0) {
    std::optional<SelfHostedServer> stored = lookup ? lookup(req->id) : std::nullopt;
    if (!stored) return errorAnswer(404, "自建服务器不存在");
    mergeSelfHostedCertificate(*req, *stored);
  }
  SelfHostedServer scratch;
  scratch.tlsName = std::string(trimSpace(req->tlsName));
  scratch.tlsCertPem = req->tlsCertPem;
  scratch.tlsKeyPem = req->tlsKeyPem;
  auto cert = validateLocalSelfHostedCertificate(scratch, clock);
  if (!cert) return errorAnswer(400, cert.error().message());
  return {200, nlohmann::ordered_json{{"message", "域名、有效期及私钥匹配"}, {"not_after", cert->notAfterDate}}};
}

}  // namespace korb
