// The TLS settings of a self-hosted server: which certificate its TLS
// inbounds use (self-signed or ACME-issued on the server, files already
// there, or a pair uploaded from the page), the checks of those settings, and
// the call of the certificate script that publishes the pair on the server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// The pair the server's Xray reads, which the certificate script keeps up to date.
inline constexpr std::string_view kSelfHostedCertFile = "/usr/local/etc/xray/korb-tls/current/cert.pem";
inline constexpr std::string_view kSelfHostedKeyFile = "/usr/local/etc/xray/korb-tls/current/key.pem";

// A link of the server uses a protocol with TLS.
bool hasSelfHostedTLS(const SelfHostedServer& s);

// The settings are complete and consistent for the effective mode; an
// uploaded pair is checked against the clock's time.
Status validateSelfHostedTLS(const SelfHostedServer& s, const Clock& clock = systemClock());

// Something on the server needs the certificate: a TLS link, or an upload.
bool needsSelfHostedTLS(const SelfHostedServer& s);
// The same when a link of the (normalised) protocol is about to be added.
bool needsSelfHostedLinkTLS(const SelfHostedServer& s, std::string_view protocol);

// One run of the certificate script: bash runs `script` with `args` as $1…$6
// and `input` on standard input. Values travel only as arguments and input,
// never inside the script text; an uploaded pair only on standard input.
struct SelfHostedTLSCall {
  std::string_view script;
  std::vector<std::string> args;
  std::string input;
  std::chrono::seconds timeout{480};
};
SelfHostedTLSCall selfHostedTLSCall(const SelfHostedServer& s);

// "upload" for an uploaded pair, else the effective mode.
std::string selfHostedTLSScriptMode(const SelfHostedServer& s);
// An uploaded pair as the script reads it: base64 of the chain, a newline,
// base64 of the key, a newline; empty for every other mode.
std::string selfHostedCertificateInput(const SelfHostedServer& s);

// After a successful run: in the "selfsigned" mode the published
// certificate's fingerprint from the script's output goes into the record
// (the share links pin it); "无法读取 TLS 证书指纹" when the output has none.
// Other modes leave the record alone.
Status recordSelfHostedTLSResult(SelfHostedServer& s, std::string_view output);

// The text a failed run is shown with; detail is the command's failure text.
Error selfHostedTLSFailure(std::string_view detail);

}  // namespace korb
