// The record layer every self-hosted operation shares: how a server's address
// and REALITY name are normalised, what a record's effective TLS settings are,
// and the small defaults links fall back on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// The server address as stored: a URL gives its host name; an IP address its
// canonical text; a host name lower case without one trailing dot. Fails with
// "服务器地址格式无效".
Result<std::string> normalizeSelfHostedHost(std::string_view text);

// 1 to 253 bytes of dot-separated labels of 1 to 63 ASCII letters, digits and
// inner hyphens.
bool validSelfHostedHostname(std::string_view name);

// The REALITY camouflage name: empty gives kDefaultRealitySNI; an IP address
// or a text that is no host name fails with "Reality SNI 必须是有效域名".
Result<std::string> normalizeSelfHostedSNI(std::string_view text);

// tls_mode; when empty, "existing" if a certificate or key path is set, else
// "selfsigned".
std::string selfHostedTLSMode(const SelfHostedServer& s);
// tls_name; when empty, the host in the "selfsigned" mode, else empty.
std::string selfHostedTLSName(const SelfHostedServer& s);
// The certificate and key were uploaded through the page and live in the record.
bool usesLocalSelfHostedCertificate(const SelfHostedServer& s);
// ssh_auth_method, "password" when empty.
std::string selfHostedAuthMethod(std::string_view method);

// The link's port, or the server's Xray port when the link has none.
int32_t selfHostedLinkPort(const SelfHostedServer& s, const SelfHostedLink& l);
// The key that finds a link again after a remote read: remote_id, else uuid.
const std::string& shRemoteID(const SelfHostedLink& l);
// The account's user name, "korb" when none is stored.
std::string shUsername(const SelfHostedLink& l);
// The WireGuard client address, "10.66.0.2" when none is stored.
std::string shAddress(const SelfHostedLink& l);

// "host:port" for dialling the server's SSH port, an IPv6 host in brackets.
std::string selfHostedSSHAddress(const SelfHostedServer& s);

// Another record (not excludeId) with the same host, letter case ignored, and
// the same SSH port.
bool hasDuplicateSelfHostedServer(const std::vector<SelfHostedServer>& servers, std::string_view host, int32_t sshPort,
                                  int32_t excludeId);

}  // namespace korb
