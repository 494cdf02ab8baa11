/*
 * Converts IP addresses between text, socket form and IPAddress values, and resolves host names
 * through c-ares under a deadline. lookupIP answers a literal directly; for a name it starts a
 * query on a channel of its own and calls waitAndProcess until onAddrInfo marks the shared
 * LookupState as done. The cancel signal and the deadline are looked at before each round of
 * waiting. IPAddress holds its bytes in network order, so the conversions copy them unchanged.
 */
#include "base/net_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/poll_wait.h"

namespace korb {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest single wait, so a stop signal is seen soon.

struct LookupState {
  // Needed beside status, which reads ARES_SUCCESS even before an answer has come.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddress> addrs;
};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* state = static_cast<LookupState*>(arg);
  // Set for failures too: the loop in lookupIP waits for this flag alone and reads the outcome
  // from status afterwards.
  state->done = true;
  state->status = status;
  if (status == ARES_SUCCESS && res) {
    for (const ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      // Other address families are passed over, so a successful answer can still leave addrs
      // empty.
      if (auto ip = IPAddress::fromSockaddr(n->ai_addr)) state->addrs.push_back(*ip);
    }
  }
  // The callback owns the result list and must free it; the addresses were copied out above.
  if (res) ares_freeaddrinfo(res);
}

// A resolver channel for one lookup. Destroying it runs a pending callback
// (with ARES_EDESTRUCTION), so it must go before the state it writes to.
class Channel {
 public:
  Channel() {
    static std::once_flag once;
    static int libStatus = ARES_SUCCESS;
    // The library is set up once per process. Later channels reuse the stored status, so a failed
    // set-up makes each later lookup fail as well.
    std::call_once(once, [] { libStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    status_ = libStatus == ARES_SUCCESS ? ares_init(&ch_) : libStatus;
  }
  ~Channel() {
    // ch_ is a live channel only when ares_init succeeded.
    if (status_ == ARES_SUCCESS) ares_destroy(ch_);
  }
  // A copy would destroy the same channel twice.
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int status() const { return status_; }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
  int status_ = ARES_SUCCESS;
};

std::string lookupErrorText(int status) {
  switch (status) {
    // A name that does not exist and one that has no addresses read the same to the caller.
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    default:
      return ares_strerror(status);
  }
}

// One round of waiting: for the channel's sockets or its next time-out,
// never longer than limit. Gives false when poll itself failed.
bool waitAndProcess(ares_channel ch, std::chrono::milliseconds limit, const StopSignal* cancel) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  pollfd fds[ARES_GETSOCK_MAXNUM];
  nfds_t n = 0;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    // Idle slots are left out, so fds holds n entries without gaps and its indexes differ from
    // those of socks.
    if (!events) continue;
    fds[n++] = pollfd{socks[i], events, 0};
  }
  timeval maxtv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  timeval tv{};
  // Gives the earlier of maxtv and the channel's next time-out, so a query is retried on time even
  // when limit is long.
  const timeval* next = ares_timeout(ch, &maxtv, &tv);
  // Rounded up to whole milliseconds: 400 microseconds become 1 ms, where 0 would make the loop
  // spin until the time-out is due.
  const int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
  const int ready = pollUntilStopped({fds, static_cast<size_t>(n)}, std::chrono::milliseconds(ms), cancel);
  if (ready < 0) return false;
  // A fired stop signal or an interrupted wait also ends here; lookupIP then checks cancel and
  // deadline before the next round.
  if (ready == 0) {
    ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the channel's own time-outs
    return true;
  }
  for (nfds_t i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    // Errors and hang-ups count as readable, so that c-ares reads the socket and meets the failure
    // itself.
    const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
    const bool writable = fds[i].revents & POLLOUT;
    ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
  }
  return true;
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress ip;
  // The twelve bytes behind an IPv4 address stay zero, which matters because operator== compares
  // all sixteen.
  if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::fromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  IPAddress ip;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool IPAddress::isIPv4Like() const {
  if (!v6) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(bytes.begin(), bytes.begin() + 12, kMapped);
}

// Does not check the form: for IPv6 it takes the last four bytes whatever stands before them, so
// ask isIPv4Like first.
IPAddress IPAddress::toIPv4() const {
  if (!v6) return *this;
  IPAddress out;
  std::copy(bytes.begin() + 12, bytes.end(), out.bytes.begin());
  return out;
}

std::string IPAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

sockaddr_storage IPAddress::sockaddrWith(uint16_t port, socklen_t& len) const {
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    // The address is already in network order; only the port needs htons.
    std::memcpy(&a->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

Result<std::vector<IPAddress>> lookupIP(const std::string& host, std::chrono::milliseconds timeout,
                                        const StopSignal* cancel) {
  if (auto literal = IPAddress::parse(host)) return std::vector<IPAddress>{*literal};
  auto failure = [&](const std::string& why) { return fail(Error(strf("lookup %s: %s", host, why))); };
  if (host.empty()) return failure("no such host");

  LookupState state;
  Channel channel;  // destroyed first: it may still write to state
  if (channel.status() != ARES_SUCCESS) return failure(ares_strerror(channel.status()));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The callback may run before this call returns, and then the loop below is skipped.
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAddrInfo, &state);

  const auto deadline = SteadyClock::now() + timeout;
  while (!state.done) {
    if (cancel && cancel->stopped()) return failure("operation was canceled");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return failure("i/o timeout");
    // errno still comes from the failed poll; a call put in between could overwrite it.
    if (!waitAndProcess(channel.get(), left, cancel)) return failure(errnoText(errno));
  }
  if (state.status != ARES_SUCCESS) return failure(lookupErrorText(state.status));
  if (state.addrs.empty()) return failure("no such host");
  return state.addrs;
}

}  // namespace korb
