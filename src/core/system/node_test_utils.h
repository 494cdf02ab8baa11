// Helpers shared by the single-node tests of both engine adapters.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http_client.h"

namespace korb {

// The port a test engine falls back to when the system gives none.
inline constexpr int kFallbackTestPort = 19876;

// A loopback port free right now for both TCP and UDP: a test engine's
// inbound takes both (a SOCKS or mixed inbound relays UDP on its own port),
// and the engine gives up when either is taken. It is picked outside the
// ephemeral range that env's ip_local_port_range gives, where no connection
// or UDP flow is handed a port by the kernel: above it, away from the ports
// services are configured on, else below it; where the range leaves no
// room, the system picks it. Nothing holds it after the call, so the engine
// must bind it soon.
int allocateLocalTestPort(const Env& env);

// The services a node test asks for the exit address unless its adapter was
// given others, in order: public HTTPS services that answer a plain GET with
// the caller's IPv4 address as plain text.
std::vector<std::string> testExitIPEndpoints();
// The same, unless TANDU_EXIT_IP_SERVICES holds a comma list of URLs that
// replaces it: sandboxes and tests keep node tests on their own machine.
std::vector<std::string> testExitIPEndpointsFromEnvironment();

// Asks the endpoints in turn through the given client (already set up with
// the engine's proxy and a time-out) and gives the first IPv4 answer;
// cancel (may be null) ends the asking.
Result<std::string> fetchTestExitIP(const HttpClient& client, const std::vector<std::string>& endpoints,
                                    const StopSignal* cancel = nullptr);

// The IPv4 address in the text (blanks around it allowed, an IPv4-mapped IPv6
// form accepted), or "".
std::string trimTestIP(std::string_view text);

}  // namespace korb
