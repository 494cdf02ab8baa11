// The certificate step of the operations that change a server: runs the
// certificate script over an open connection so the server publishes the
// pair its TLS inbounds read, and keeps the self-signed certificate's
// fingerprint in the record (the share links pin it).
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/remote_runner.h"
#include "core/store/records.h"

namespace korb {

// Nothing for a record without TLS links and without an uploaded pair;
// otherwise checks the settings, runs the script (480 s) and, self-signed,
// stores the published fingerprint into s. The caller saves the record.
// Fails with the settings' text, "TLS 证书处理失败: %s" with the script's
// failure text, or "无法读取 TLS 证书指纹".
Status prepareSelfHostedTLS(RemoteRunner& client, SelfHostedServer& s, const StopSignal* cancel = nullptr,
                            const Clock& clock = systemClock());

// The same before a link of the protocol is added: s already holds the new
// link. Runs only when the protocol uses TLS or the record has an uploaded
// pair.
Status prepareSelfHostedLinkTLS(RemoteRunner& client, SelfHostedServer& s, std::string_view protocol,
                                const StopSignal* cancel = nullptr, const Clock& clock = systemClock());

}  // namespace korb
