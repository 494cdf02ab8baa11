// Whether a new account of a protocol may be made on a server, and the port
// it gets: the one asked for when nothing else listens there over the same
// transport, else the first free one above the Xray port.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// protocol is normalised; port 0 asks for a free port ("vless" then takes
// the Xray port, where its inbound carries every VLESS account). Fails with
// the lookup's and the TLS check's texts, "节点端口无效或与已有节点/SSH 端口冲突"
// and "没有可用的节点端口".
Result<int32_t> validateSelfHostedLinkRequest(const SelfHostedServer& server, std::string_view protocol, int64_t port,
                                              const Clock& clock = systemClock());

}  // namespace korb
