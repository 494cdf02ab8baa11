// Opening a TCP connection to "host:port" within one time-out that covers
// the name lookup too: for reachability checks, closed as soon as it stands,
// or handed to a protocol that runs over it.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

// Connects to address ("host:port" or "[v6]:port") and closes the
// connection at once. The addresses of a name are tried in order until one
// connects or the time is up. Errors read as Go's dialer words them ("dial
// tcp 127.0.0.1:1: connect: connection refused", "dial tcp: lookup x: no such
// host", "dial tcp 10.0.0.1:80: i/o timeout"). A fired cancel ends the
// attempt at once.
Status dialTCP(std::string_view address, std::chrono::milliseconds timeout, const StopSignal* cancel = nullptr);

// As dialTCP, but the connection is handed over: a blocking, close-on-exec
// socket that the caller closes.
Result<int> connectTCP(std::string_view address, std::chrono::milliseconds timeout, const StopSignal* cancel = nullptr);

}  // namespace korb
