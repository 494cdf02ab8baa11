/*
 * Finds out how the running kernel behaves by opening throwaway sockets and looking at what comes
 * back. The two probes that hold a static answer run their experiment once per process and then
 * repeat the result, while the ICMP one tries afresh on each call. When a cached probe cannot set
 * up its experiment it answers true, so false always rests on something observed.
 */
#include "support/socket_probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/files.h"

namespace korb::testing {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool soErrorSpeaksTargetErrno() {
  static const bool answer = [] {
    // A bound socket that does not listen refuses connections and keeps its
    // port from being taken meanwhile.
    Fd target{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed port lets the kernel pick a free one; getsockname writes the choice back into a,
    // which the connect below aims at.
    if (target.fd < 0 || ::bind(target.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(target.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return true;
    }
    // Non-blocking, so that the refusal can arrive after connect returns and be read through
    // SO_ERROR.
    Fd client{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (client.fd < 0) return true;
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return true;
    if (errno == ECONNREFUSED) return true;  // refused at once: nothing to learn
    pollfd p{client.fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) return true;
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return true;
    return err == ECONNREFUSED;
  }();
  return answer;
}

bool canOpenICMPSocket() {
  for (int type : {SOCK_RAW, SOCK_DGRAM}) {
    Fd s{::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP)};
    if (s.fd >= 0) return true;
  }
  return false;
}

bool tcpTableInOwnByteOrder() {
  static const bool answer = [] {
    Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener.fd, 1) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return true;
    }
    auto table = readFile("/proc/net/tcp");
    if (!table) return true;
    uint32_t word = 0;
    std::memcpy(&word, &a.sin_addr, 4);
    char own[32], swapped[32];
    std::snprintf(own, sizeof own, " %08X:%04X ", word, ntohs(a.sin_port));
    std::snprintf(swapped, sizeof swapped, " %08X:%04X ", __builtin_bswap32(word), ntohs(a.sin_port));
    // False needs the swapped form present and the own form absent; a table showing neither
    // settles nothing and counts as true.
    return table->find(own) != std::string::npos || table->find(swapped) == std::string::npos;
  }();
  return answer;
}

}  // namespace korb::testing
