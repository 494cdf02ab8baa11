// How every operation on a self-hosted server reaches it: one dial that
// either goes straight to the server's SSH port or takes a route another
// part of the service offers (network sharing forwards it through the
// router's physical exit while sharing is on), and the pin of the host key
// that a record without one gets at its first successful connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/store/store.h"
#include "self_hosted/self_hosted_service.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

// The one dial the operations use: through route when it takes the server,
// else directly at the record's host and SSH port.
SelfHostedSSHDial dialSelfHosted(const SelfHostedServer& server, SelfHostedSSHRoute* route,
                                 const StopSignal* cancel = nullptr);

// Pins the fingerprint a connection saw as the record's host key, only when
// the record has none yet (a pinned key is never replaced here), and saves.
// An empty fingerprint or a record that is gone changes nothing.
Status rememberSelfHostedFingerprint(Store& store, int32_t serverId, const std::string& fingerprint);

// dialSelfHosted and, when it succeeded, the pin: what an operation does
// before its first command. The pin's save failure is logged, not returned:
// the key is pinned in memory and the operation goes on.
SelfHostedSSHDial connectSelfHosted(Store& store, const SelfHostedServer& server, SelfHostedSSHRoute* route,
                                    const StopSignal* cancel = nullptr);

}  // namespace korb
