/*
 * Checks that a protocol may get an account on a server and settles its port. Ports taken on the
 * same transport are marked in a table first; the requested port is then tested against it, or a
 * free one is searched upwards from the Xray port and then from 1024.
 */
#include "self_hosted/self_hosted_link_request.h"

#include <vector>

#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_tls.h"

namespace korb {

Result<int32_t> validateSelfHostedLinkRequest(const SelfHostedServer& server, std::string_view protocol, int64_t port,
                                              const Clock& clock) {
  auto row = findSelfHostedProtocol(protocol);
  if (!row) return fail(row.error());
  if (row->tls) {
    if (auto st = validateSelfHostedTLS(server, clock); !st) return fail(st.error());
  }
  std::vector<bool> used(65536, false);
  auto mark = [&](int64_t p) {
    if (p >= 1 && p <= 65535) used[static_cast<size_t>(p)] = true;
  };
  // SSH listens on TCP, so a UDP protocol may use the same number.
  if (!row->udp) mark(server.sshPort);
  if (row->id != "vless" && !row->udp) mark(server.xrayPort);
  for (int32_t p : server.reservedPorts) mark(p);
  for (const SelfHostedLink& l : server.links) {
    const SelfHostedProtocol other = selfHostedProtocolOrTCP(l.protocol);
    const bool overlap =
        (selfHostedUsesTCP(other) && selfHostedUsesTCP(*row)) || (selfHostedUsesUDP(other) && selfHostedUsesUDP(*row));
    if (!overlap) continue;
    // An inbound of the same protocol takes further accounts.
    if (other.id == row->id && !l.shareUnavailable) continue;
    mark(selfHostedLinkPort(server, l));
  }
  const int64_t asked = port == 0 && row->id == "vless" ? server.xrayPort : port;
  if (asked != 0) {
    if (asked < 1 || asked > 65535 || used[static_cast<size_t>(asked)]) {
      return fail("节点端口无效或与已有节点/SSH 端口冲突");
    }
    return static_cast<int32_t>(asked);
  }
  // With Xray on 443 and 444 marked, the result is 445. The p >= 1 test keeps a negative Xray port
  // from indexing outside the table.
  for (int64_t p = int64_t{server.xrayPort} + 1; p <= 65535; ++p) {
    if (p >= 1 && !used[static_cast<size_t>(p)]) return static_cast<int32_t>(p);
  }
  // This second pass covers 1024 up to just below the Xray port, and does nothing when that port
  // is 1024 or lower.
  for (int64_t p = 1024; p < server.xrayPort; ++p) {
    if (!used[static_cast<size_t>(p)]) return static_cast<int32_t>(p);
  }
  return fail("没有可用的节点端口");
}

}  // namespace korb
