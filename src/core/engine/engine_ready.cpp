// The readiness wait and the listen-address helpers of the engine launcher.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/engine/engine_process.h"
#include "core/engine/internal_proxy.h"

namespace korb {

// Resolves the host and tries each returned address in turn until one connects. The deadline is
// shared by these attempts, so a name with several addresses does not multiply the limit.
bool dialTCP(const std::string& addr, std::chrono::milliseconds limit) {
  const auto hp = splitHostPort(addr);
  if (!hp) return false;
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the poll below carries the
    // time limit.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        // Computed anew on each round, so a poll interrupted by a signal continues with the time
        // left instead of the full limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          // A socket that polls ready has finished connecting, but not necessarily with success: a
          // refused connection is reported here through SO_ERROR.
          ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return ok;
}

std::string normalizeLocalListenAddress(std::string_view addr) {
  std::string_view s = trimASCIISpace(addr);
  if (s.empty()) return "";
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    s = s.substr(scheme + 3);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  }
  auto hp = splitHostPort(s);
  // Text that does not split into host and port is passed on, not rejected.
  if (!hp) return std::string(s);
  if (hp->host.empty() || hp->host == "*" || hp->host == "0.0.0.0" || hp->host == "::") hp->host = "127.0.0.1";
  return joinHostPort(hp->host, hp->port);
}

Status waitForProcessTCPReady(ExitSlot& done, std::string addr, std::chrono::milliseconds timeout,
                              const StopSignal* cancel) {
  using namespace std::chrono_literals;
  using SteadyClock = std::chrono::steady_clock;
  if (addr.empty()) addr = internalProxyAddress();
  constexpr auto kTick = 250ms;
  auto start = SteadyClock::now();
  auto deadline = start + timeout;
  auto nextTick = start + kTick;
  for (;;) {
    // Waiting on the exit slot doubles as the pause between dials, so a child that dies ends the
    // wait at once instead of at the next tick.
    if (auto exited = done.waitUntil(std::min(nextTick, deadline))) {
      // A failed wait result is handed on as it is; a clean exit is still a failure here, because
      // nothing is left to listen.
      if (!*exited) return *exited;
      return fail("进程在就绪前退出");
    }
    auto now = SteadyClock::now();
    if (now >= deadline) return fail(strf("等待监听 %s 超时", addr));
    // Woken before the tick was due: wait again without dialling.
    if (now < nextTick) continue;
    // A slow attempt drops the ticks it overran instead of queueing them.
    while (nextTick <= now) nextTick += kTick;
    // Cancellation is looked at once per tick, just before the dial.
    if (cancel && cancel->stopped()) return fail("代理启动已取消");
    if (dialTCP(addr, 200ms)) return {};
  }
}

}  // namespace korb
