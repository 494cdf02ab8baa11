// The ports of a self-hosted server's Xray in the server's own host
// firewall: the REALITY port and every account's port, over TCP, UDP or
// both as its protocol listens, opened in firewalld when it runs, else in
// ufw. The SSH port is never touched.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/remote_runner.h"
#include "core/store/records.h"

namespace korb {

inline constexpr std::chrono::seconds kSelfHostedFirewallTimeout{90};

// "443/tcp", "8388/udp", …: the Xray port over TCP, then per link its TCP
// entry when the protocol is not UDP-only and its UDP entry when it is or
// carries UDP beside TCP ("ss", "socks5"); duplicates once, the first time.
// Ports outside 1 to 65535 and the SSH port over TCP are left out.
std::vector<std::string> selfHostedFirewallEntries(const SelfHostedServer& s);

// The firewall script with the entries as its arguments.
RemoteCommand selfHostedFirewallCommand(const SelfHostedServer& s, const StopSignal* cancel = nullptr);

// Runs it over the client; a failure gives "放行节点端口失败: %s" with the
// command's failure text. The record is not changed either way.
Status openSelfHostedPorts(RemoteRunner& client, const SelfHostedServer& s, const StopSignal* cancel = nullptr);

}  // namespace korb
