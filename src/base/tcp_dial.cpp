/*
 * Opens TCP connections under one deadline. connectTCP splits the address, parses the port, looks
 * up the host and hands each resulting IP in turn to connectOnce, which starts a non-blocking
 * connect and waits in poll so that the deadline or the stop signal can end it. dialTCP takes the
 * same path and closes the socket it gets. The deadline is set before the lookup, so time spent
 * there is lost to connecting.
 */
#include "base/tcp_dial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <expected>

#include "base/files.h"
#include "base/net_addr.h"
#include "base/net_lookup.h"
#include "base/poll_wait.h"

namespace korb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The connected socket, or why one address did not connect.
std::expected<int, std::string> connectOnce(const IPAddress& ip, uint16_t port, SteadyClock::time_point deadline,
                                            const StopSignal* cancel) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is done below,
  // where it can be cut short.
  int fd = ::socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(strf("socket: %s", errnoText(errno)));
  socklen_t len = 0;
  sockaddr_storage sa = ip.sockaddrWith(port, len);
  // Stays empty on success; each failure after this point sets it, so the socket is closed in one
  // place.
  std::optional<std::string> why;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      why = strf("connect: %s", errnoText(errno));
    } else {
      for (;;) {
        if (cancel && cancel->stopped()) {
          why = "operation was canceled";
          break;
        }
        // The cast drops fractions, so less than a whole millisecond left counts as a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
          why = "i/o timeout";
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = pollUntilStopped({&p, 1}, left, cancel);
        if (ready < 0) {
          why = strf("poll: %s", errnoText(errno));
          break;
        }
        // Nothing is ready yet: going round again lets the checks above tell a stop from a
        // time-out and word the error.
        if (ready <= 0) continue;
        int err = 0;
        socklen_t errLen = sizeof err;
        // Being writable only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded. If the query itself fails, its errno is taken as the reason.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
        if (err != 0) why = strf("connect: %s", errnoText(err));
        break;
      }
    }
  }
  if (why) {
    ::close(fd);
    return std::unexpected(std::move(*why));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags stay as they were.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Status dialTCP(std::string_view address, std::chrono::milliseconds timeout, const StopSignal* cancel) {
  auto fd = connectTCP(address, timeout, cancel);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

Result<int> connectTCP(std::string_view address, std::chrono::milliseconds timeout, const StopSignal* cancel) {
  const auto deadline = SteadyClock::now() + timeout;
  auto parts = splitHostPort(address);
  if (!parts) {
    const char* why = address.find(':') == std::string_view::npos ? "missing port in address" : "invalid address";
    return fail(Error(strf("dial tcp: address %s: %s", address, why)));
  }
  // An int rather than a 16-bit type, so that "70000" parses and is reported as an invalid port,
  // while "http" is an unknown one.
  int port = -1;
  const std::string& p = parts->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
    return fail(Error(strf("dial tcp: lookup tcp/%s: unknown port", p)));
  }
  if (port < 0 || port > 65535) return fail(Error(strf("dial tcp: address %s: invalid port", address)));

  auto ips = lookupIP(parts->host, timeout, cancel);
  if (!ips) return fail(errorf("dial tcp: %w", ips.error()));
  std::string lastWhy, lastAddr;
  for (const IPAddress& ip : *ips) {
    auto fd = connectOnce(ip, static_cast<uint16_t>(port), deadline, cancel);
    if (fd) return *fd;
    lastWhy = std::move(fd.error());
    lastAddr = joinHostPort(ip.text(), std::to_string(port));
    // With the time up or a stop requested, further addresses would fail too; the error names the
    // last one tried.
    if (SteadyClock::now() >= deadline || (cancel && cancel->stopped())) break;
  }
  return fail(Error(strf("dial tcp %s: %s", lastAddr, lastWhy)));
}

}  // namespace korb
