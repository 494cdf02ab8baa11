#include "core/system/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "base/strings.h"

namespace korb {

namespace {

bool canBind(int type, uint32_t address, int64_t port) {
  // A port number outside the range would wrap in htons and probe some
  // other port.
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (free && type == SOCK_STREAM) free = ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// Linux's own default for ip_local_port_range.
constexpr PortSpan kDefaultEphemeral{32768, 60999};
constexpr int kLowestListenPort = 21000;
// Below this start the span under the ephemeral range is too narrow to pick
// from at random.
constexpr int kLowestUsefulEphemeralStart = 23000;
constexpr int kFewestPortsAbove = 1000;

}  // namespace

bool udpPortFree(int64_t port) {
  // The engines' DNS listeners take every address, so a port held on any
  // one address is taken; binding the wildcard sees all of them.
  return canBind(SOCK_DGRAM, INADDR_ANY, port);
}

bool tcpLoopbackPortFree(int64_t port) { return canBind(SOCK_STREAM, INADDR_LOOPBACK, port); }

PortSpan ephemeralPorts(const std::string& rangeFile) {
  auto text = readFile(rangeFile);
  if (!text) return kDefaultEphemeral;
  std::string_view rest = trimASCIISpace(*text);
  const size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) return kDefaultEphemeral;
  auto first = parseDecimalInt(rest.substr(0, gap));
  auto last = parseDecimalInt(trimASCIISpace(rest.substr(gap)));
  if (!first || !last || *first < 1 || *last > 65535 || *first > *last) return kDefaultEphemeral;
  return PortSpan{static_cast<int>(*first), static_cast<int>(*last)};
}

PortSpan portsBelowEphemeral(PortSpan ephemeral, int count) {
  if (ephemeral.first <= kLowestUsefulEphemeralStart) return {};
  return PortSpan{kLowestListenPort, ephemeral.first - count};
}

PortSpan portsAboveEphemeral(PortSpan ephemeral) {
  if (65535 - ephemeral.last < kFewestPortsAbove) return {};
  return PortSpan{ephemeral.last + 1, 65535};
}

int pickPortRun(PortSpan span, int count, const std::function<bool(int64_t)>& free) {
  if (span.empty() || count < 1) return 0;
  // Seeded apart per process and thread, so that copies started together
  // do not try the same ports.
  static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> at(span.first, span.last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = at(pick);
    if (port + count - 1 > 65535) continue;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) ok = free(port + i);
    if (ok) return port;
  }
  return 0;
}

}  // namespace korb
