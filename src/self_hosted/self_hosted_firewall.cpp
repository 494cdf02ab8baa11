/*
 * Turns a server record into port entries and runs the firewall script with them over a connection
 * the caller already holds. The entries come from the record alone, so a new account's link must
 * be in the record passed in before its port can be opened. Building the list, wrapping it in a
 * command and running it are separate steps, and only the last one touches the server.
 */
#include "self_hosted/self_hosted_firewall.h"

#include <algorithm>

#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_scripts.h"
#include "self_hosted/ssh_output.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

namespace {

void add(std::vector<std::string>& out, const SelfHostedServer& s, int32_t port, const char* transport) {
  if (port < 1 || port > 65535) return;
  // Only TCP is held back: with SSH on 22, a link there gives no "22/tcp" but may still give
  // "22/udp".
  if (port == s.sshPort && std::string_view(transport) == "tcp") return;
  std::string entry = strf("%d/%s", port, transport);
  // The list keeps first-seen order: with the Xray port at 443, a TCP link on 443 adds nothing.
  if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
}

}  // namespace

std::vector<std::string> selfHostedFirewallEntries(const SelfHostedServer& s) {
  std::vector<std::string> out;
  add(out, s, s.xrayPort, "tcp");
  for (const auto& l : s.links) {
    const SelfHostedProtocol row = selfHostedProtocolOrTCP(l.protocol);
    const int32_t port = selfHostedLinkPort(s, l);
    if (selfHostedUsesTCP(row)) add(out, s, port, "tcp");
    if (selfHostedUsesUDP(row)) add(out, s, port, "udp");
  }
  return out;
}

RemoteCommand selfHostedFirewallCommand(const SelfHostedServer& s, const StopSignal* cancel) {
  RemoteCommand cmd;
  cmd.script = selfHostedScript(SelfHostedScript::FirewallPorts);
  cmd.args = selfHostedFirewallEntries(s);
  cmd.timeout = kSelfHostedFirewallTimeout;
  cmd.cancel = cancel;
  return cmd;
}

Status openSelfHostedPorts(RemoteRunner& client, const SelfHostedServer& s, const StopSignal* cancel) {
  SelfHostedCommandOutput r = runSelfHostedSSHCommand(client, selfHostedFirewallCommand(s, cancel));
  if (r.error) {
    // The cause goes along: a caller tells a cut session from a refusal.
    Error e(strf("放行节点端口失败: %s", selfHostedCommandError(r.error, r.output)));
    return fail(std::move(e.setCause(std::move(*r.error))));
  }
  return {};
}

}  // namespace korb
