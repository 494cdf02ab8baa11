#include "xray/dns_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/system/logger.h"

namespace korb {

bool udpPortFree(int64_t port) {
  // A port number outside the range would wrap in htons and probe some
  // other port.
  if (port < 1 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The engine's DNS inbound listens on every address, so a port held on any
  // one address is taken; binding the wildcard sees all of them.
  bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

void resolveDNSPort(Config& cfg) {
  const int64_t base = cfg.xray.dnsPort;
  for (int64_t i = 0; i < 10; ++i) {
    if (!udpPortFree(base + i)) continue;
    if (i > 0) KLOG("[DNS] 端口 %d 被占用，自动切换到 %d", base, base + i);
    cfg.update([&](Config& c) { c.xray.dnsPort = static_cast<int32_t>(base + i); });
    return;
  }
  KLOG("[DNS] 警告：端口 %d-%d 均被占用，使用默认端口 %d", base, base + 9, base);
}

}  // namespace korb
