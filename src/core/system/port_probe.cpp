#include "core/system/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

bool udpPortFree(int64_t port) {
  // The engines' DNS listeners take every address, so a port held on any
  // one address is taken; binding the wildcard sees all of them.
  return canBind(SOCK_DGRAM, INADDR_ANY, port);
}

bool tcpLoopbackPortFree(int64_t port) { return canBind(SOCK_STREAM, INADDR_LOOPBACK, port); }

}  // namespace korb
