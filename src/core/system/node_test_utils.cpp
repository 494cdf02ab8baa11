#include "core/system/node_test_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/system/port_probe.h"

namespace korb {

namespace {

const std::vector<std::string> kPublicExitIPEndpoints = {
    "https://api.ipify.org",
    "https://ipv4.icanhazip.com",
};

// A TCP port the system picks on 127.0.0.1, or 0.
int systemPickedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

int allocateLocalTestPort(const Env& env) {
  auto freeForBoth = [](int64_t port) { return tcpLoopbackPortFree(port) && udpPortFree(port); };
  const PortSpan ephemeral = ephemeralPorts(env.system("/proc/sys/net/ipv4/ip_local_port_range"));
  for (const PortSpan span : {portsAboveEphemeral(ephemeral), portsBelowEphemeral(ephemeral)}) {
    if (const int port = pickPortRun(span, 1, freeForBoth)) return port;
  }
  // bind(0) gives TCP ports the kernel keeps apart from connections, but UDP
  // flows take ports anywhere in the range: the UDP side is checked too.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int port = systemPickedLoopbackPort();
    if (port > 0 && udpPortFree(port)) return port;
  }
  return kFallbackTestPort;
}

std::vector<std::string> testExitIPEndpoints() { return kPublicExitIPEndpoints; }

std::vector<std::string> testExitIPEndpointsFromEnvironment() {
  const char* env = std::getenv("TANDU_EXIT_IP_SERVICES");
  if (!env) return testExitIPEndpoints();
  std::vector<std::string> out;
  for (std::string_view url : splitCSV(env)) out.emplace_back(url);
  return out;
}

Result<std::string> fetchTestExitIP(const HttpClient& client, const std::vector<std::string>& endpoints,
                                    const StopSignal* cancel) {
  if (endpoints.empty()) return fail("no IPv4 test endpoint configured");
  Error last;
  for (const auto& url : endpoints) {
    if (cancel && cancel->stopped()) return fail("operation was canceled");
    // The client reads the whole body before it returns, so a read failure
    // arrives as the request's own error.
    auto resp = client.send(HttpRequest{"GET", url, {}, {}, cancel});
    if (!resp) {
      last = errorf("%s: %w", url, resp.error());
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      std::string ip = trimTestIP(resp->body);
      if (!ip.empty()) return ip;
      last = errorf("%s: empty or non-IPv4 response", url);
      continue;
    }
    last = errorf("%s: HTTP %d", url, static_cast<int64_t>(resp->status));
  }
  return fail(std::move(last));
}

std::string trimTestIP(std::string_view text) {
  std::string_view s = trimASCIISpace(text);
  if (s.empty() || s.size() > 45) return "";
  if (auto v4 = parseIPv4(s)) return ipv4Text(*v4);
  if (s.find(':') == std::string_view::npos) return "";
  // A zone ("%eth0") does not change which address it is.
  if (auto v4 = parseIPv4(cutBefore(s, "%"), true)) return ipv4Text(*v4);
  return "";
}

}  // namespace korb
