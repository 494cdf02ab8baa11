/*
 * Turns typed addresses and names into the one form that is stored, and works out the effective
 * value of settings a record may leave empty. Both normalisers trim first, tell IP addresses from
 * host names, and share the same label check. The fallback functions compute their defaults on
 * each call and leave the record unchanged.
 */
#include "self_hosted/self_hosted_record.h"

#include "base/ip_addr.h"
#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_url.h"

namespace korb {

namespace {

constexpr const char* kBadHost = "服务器地址格式无效";
constexpr size_t kMaxHostname = 253;

bool isAlphaNumeric(char c) { return isASCIILetter(c) || isASCIIDigit(c); }

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  // Hyphens may stand only inside a label: "a-b" passes, "-a" and "a-" do not.
  if (!isAlphaNumeric(label.front()) || !isAlphaNumeric(label.back())) return false;
  for (char c : label) {
    if (!isAlphaNumeric(c) && c != '-') return false;
  }
  return true;
}

std::string_view dropOneTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

bool validSelfHostedHostname(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostname) return false;
  for (std::string_view label : splitOn(name, '.')) {
    if (!validLabel(label)) return false;
  }
  return true;
}

// " Example.com. " becomes "example.com". A URL loses everything but its host, while
// "example.com:22" without a scheme fails, because a colon fits no label.
Result<std::string> normalizeSelfHostedHost(std::string_view text) {
  std::string host(trimSpace(text));
  if (host.find("://") != std::string::npos) {
    auto url = parseURL(host);
    if (!url || url->hostname().empty()) return fail(kBadHost);
    host = url->hostname();
  }
  // Brackets must go before the address is parsed: "[2001:DB8::1]" is stored as "2001:db8::1".
  const std::string_view bare = trimChars(trimSpace(host), "[]");
  if (bare.empty() || bare.size() > kMaxHostname) return fail(kBadHost);
  if (bare.find_first_of("/\\ \t\r\n") != std::string_view::npos) return fail(kBadHost);
  if (auto ip = parseIPAddr(bare)) return ipAddrText(*ip);
  const std::string_view name = dropOneTrailingDot(bare);
  if (!validSelfHostedHostname(name)) return fail(kBadHost);
  return asciiLower(name);
}

Result<std::string> normalizeSelfHostedSNI(std::string_view text) {
  const std::string_view sni = dropOneTrailingDot(trimSpace(text));
  if (sni.empty()) return std::string(kDefaultRealitySNI);
  // The address test is needed on its own, since a dotted IPv4 address is also a valid host name
  // by the label rules.
  if (parseIPAddr(sni) || !validSelfHostedHostname(sni)) return fail("Reality SNI 必须是有效域名");
  return asciiLower(sni);
}

std::string selfHostedTLSMode(const SelfHostedServer& s) {
  if (!s.tlsMode.empty()) return s.tlsMode;
  return !s.tlsCertFile.empty() || !s.tlsKeyFile.empty() ? "existing" : "selfsigned";
}

std::string selfHostedTLSName(const SelfHostedServer& s) {
  if (!s.tlsName.empty()) return s.tlsName;
  // Asks for the effective mode rather than the stored one, so a record with no mode and no
  // certificate paths also gets its host as the name.
  return selfHostedTLSMode(s) == "selfsigned" ? s.host : "";
}

bool usesLocalSelfHostedCertificate(const SelfHostedServer& s) {
  return selfHostedTLSMode(s) == "existing" && s.tlsSource == "local";
}

std::string selfHostedAuthMethod(std::string_view method) { return method.empty() ? "password" : std::string(method); }

int32_t selfHostedLinkPort(const SelfHostedServer& s, const SelfHostedLink& l) {
  return l.port != 0 ? l.port : s.xrayPort;
}

// Returns a reference into the link, so the link must outlive the result.
const std::string& shRemoteID(const SelfHostedLink& l) { return l.remoteId.empty() ? l.uuid : l.remoteId; }

std::string shUsername(const SelfHostedLink& l) { return l.username.empty() ? "korb" : l.username; }

std::string shAddress(const SelfHostedLink& l) { return l.clientAddress.empty() ? "10.66.0.2" : l.clientAddress; }

std::string selfHostedSSHAddress(const SelfHostedServer& s) { return joinHostPort(s.host, std::to_string(s.sshPort)); }

bool hasDuplicateSelfHostedServer(const std::vector<SelfHostedServer>& servers, std::string_view host, int32_t sshPort,
                                  int32_t excludeId) {
  for (const auto& s : servers) {
    // Only letter case is ignored: "example.com." and "example.com" count as different, so pass a
    // normalised host. excludeId keeps a record being edited from matching itself.
    if (s.id != excludeId && s.sshPort == sshPort && equalFoldASCII(s.host, host)) return true;
  }
  return false;
}

}  // namespace korb
