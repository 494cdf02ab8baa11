/*
 * Checks a server's TLS settings, turns them into a call of the certificate script, and takes the
 * resulting fingerprint back into the record. validateSelfHostedTLS chooses its checks by the
 * effective mode; selfHostedTLSCall does no checking of its own, so validation has to come first.
 * An uploaded pair changes the script's mode argument and is the one case that fills its standard
 * input.
 */
#include "self_hosted/self_hosted_tls.h"

#include <re2/re2.h>

#include "base/base64.h"
#include "base/ip_addr.h"
#include "base/strings.h"
#include "self_hosted/self_hosted_certificate.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_scripts.h"

namespace korb {

namespace {

bool validACMEEmail(const std::string& email) {
  static const RE2 pattern(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  return isCleanOutsideText(email, OutsideText::Value) && RE2::FullMatch(email, pattern);
}

// ACME issues and renews over the HTTP challenge, so nothing of ours may sit
// on TCP port 80.
bool port80Taken(const SelfHostedServer& s) {
  if (s.sshPort == 80 || s.xrayPort == 80) return true;
  for (const auto& l : s.links) {
    // A link counts only if its protocol uses TCP: one that uses UDP alone can sit on port 80
    // without getting in the way of the HTTP challenge.
    if (selfHostedUsesTCP(selfHostedProtocolOrTCP(l.protocol)) && selfHostedLinkPort(s, l) == 80) return true;
  }
  return false;
}

Status validateACME(const SelfHostedServer& s) {
  // The dot test refuses single-label names such as "localhost", which can be valid hostnames.
  if (s.tlsName.find('.') == std::string::npos || !validACMEEmail(s.tlsEmail))
    return fail("自动申请需要域名和有效邮箱");
  if (port80Taken(s)) return fail("自动申请及续期需要空闲的 TCP 80 端口");
  return {};
}

Status validateExisting(const SelfHostedServer& s, const Clock& clock) {
  // An uploaded pair is judged by its content, and this branch returns before the remote paths are
  // looked at. Those paths are checked for form only; whether the files exist on the server is not
  // known here.
  if (s.tlsSource == "local") {
    auto cert = validateLocalSelfHostedCertificate(s, clock);
    if (!cert) return fail(cert.error());
    return {};
  }
  const bool absolute = s.tlsCertFile.starts_with('/') && s.tlsKeyFile.starts_with('/');
  if (!absolute || !isCleanOutsideText(s.tlsCertFile, OutsideText::Value) ||
      !isCleanOutsideText(s.tlsKeyFile, OutsideText::Value)) {
    return fail("请填写远端证书和私钥的绝对路径");
  }
  return {};
}

}  // namespace

bool hasSelfHostedTLS(const SelfHostedServer& s) {
  for (const auto& l : s.links) {
    if (selfHostedProtocolOrTCP(l.protocol).tls) return true;
  }
  return false;
}

Status validateSelfHostedTLS(const SelfHostedServer& s, const Clock& clock) {
  const std::string mode = selfHostedTLSMode(s);
  if (mode == "selfsigned") {
    const std::string name = selfHostedTLSName(s);
    if (!normalizeSelfHostedHost(name) || name.find_first_of("/\\") != std::string::npos) {
      return fail("证书名称必须为有效 IP 或域名");
    }
    return {};
  }
  if (mode != "acme" && mode != "existing") return fail("不支持的证书处理方式");
  // Both remaining modes need a real hostname. An IP address, which the self-signed branch accepts
  // as a name, is refused here.
  if (!validSelfHostedHostname(s.tlsName) || parseIPAddr(s.tlsName)) return fail("请填写有效的 TLS 域名");
  return mode == "acme" ? validateACME(s) : validateExisting(s, clock);
}

bool needsSelfHostedTLS(const SelfHostedServer& s) { return hasSelfHostedTLS(s) || usesLocalSelfHostedCertificate(s); }

bool needsSelfHostedLinkTLS(const SelfHostedServer& s, std::string_view protocol) {
  return selfHostedProtocolOrTCP(protocol).tls || usesLocalSelfHostedCertificate(s);
}

std::string selfHostedTLSScriptMode(const SelfHostedServer& s) {
  return usesLocalSelfHostedCertificate(s) ? "upload" : selfHostedTLSMode(s);
}

std::string selfHostedCertificateInput(const SelfHostedServer& s) {
  if (!usesLocalSelfHostedCertificate(s)) return "";
  return base64Encode(s.tlsCertPem) + "\n" + base64Encode(s.tlsKeyPem) + "\n";
}

SelfHostedTLSCall selfHostedTLSCall(const SelfHostedServer& s) {
  const std::string mode = selfHostedTLSMode(s);
  SelfHostedTLSCall call;
  call.script = selfHostedScript(SelfHostedScript::TLSCertificate);
  // The script reads these by position as $1 to $6, so values that do not apply are passed as
  // empty strings rather than left out. The stored fingerprint goes along in the self-signed mode
  // only.
  call.args = {selfHostedTLSScriptMode(s),
               selfHostedTLSName(s),
               s.tlsEmail,
               s.tlsCertFile,
               s.tlsKeyFile,
               mode == "selfsigned" ? s.tlsFingerprint : ""};
  call.input = selfHostedCertificateInput(s);
  return call;
}

Status recordSelfHostedTLSResult(SelfHostedServer& s, std::string_view output) {
  if (selfHostedTLSMode(s) != "selfsigned") return {};
  // With (?m) the anchors match at line breaks, so the marker line is found among other output. It
  // must hold exactly 64 lower-case hex digits and nothing more.
  static const RE2 line(R"((?m)^KORB_TLS_SHA256=([0-9a-f]{64})$)");
  std::string fingerprint;
  // The match goes into a local string first, so a failed read leaves the record's earlier
  // fingerprint in place.
  if (!RE2::PartialMatch(trimSpace(output), line, &fingerprint)) return fail("无法读取 TLS 证书指纹");
  s.tlsFingerprint = std::move(fingerprint);
  return {};
}

Error selfHostedTLSFailure(std::string_view detail) { return Error(strf("TLS 证书处理失败: %s", detail)); }

}  // namespace korb
