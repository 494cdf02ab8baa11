// The SSH side of self-hosted servers: the dial with the record's login and
// host-key pin, and the command runner with its caps and time-out texts.
// Every operation on a server dials, runs its commands one at a time on the
// client it got, and drops the client when it is done.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/remote_runner.h"
#include "core/store/records.h"
#include "self_hosted/self_hosted_service.h"

namespace korb {

// TCP connect, key exchange and login together.
inline constexpr std::chrono::seconds kSelfHostedDialTimeout{25};

// The dial at the record's own host and ssh_port.
SelfHostedSSHDial dialSelfHostedSSH(const SelfHostedServer& server, const StopSignal* cancel = nullptr);

// A typed detail of the error of a command that exited with a status other
// than 0, so callers can read the code.
struct SelfHostedExitStatus {
  int status = 0;
};

// The error of a command whose session was cut (the server, the network or
// a dropped forward ended it) before or while it ran: the client is dead,
// and a step that must still happen needs a new connection.
inline constexpr const char* kSelfHostedConnectionLost = "SSH 连接已断开";
struct SelfHostedConnectionLost {};

// What one remote command gives the steps of subsystem 8.
struct SelfHostedCommandOutput {
  std::string output;
  std::optional<Error> error;
};

enum class SelfHostedOutputMode {
  // Standard output followed directly by standard error, also beside an
  // exit error.
  Combined,
  // Standard output alone, and none at all when the command failed: for
  // the snapshot read, which reports a failure in its own words.
  StandardOutputOnly,
};

// Runs cmd (with its standard input, time-out and cancel) on the client.
// Fails with "命令执行超时（15s）" at the time-out, "远端响应过大，读取已停止"
// past 4 MiB of standard output, "命令执行已取消" at shut-down,
// kSelfHostedConnectionLost (detail SelfHostedConnectionLost) when the
// session was cut, the SSH client's own text for another break, and "Process exited with status
// N" (detail SelfHostedExitStatus) beside the output on a non-zero exit.
// Standard error beyond 16 KiB is dropped.
SelfHostedCommandOutput runSelfHostedSSHCommandInput(RemoteRunner& client, RemoteCommand cmd,
                                                     SelfHostedOutputMode mode = SelfHostedOutputMode::Combined);
// The same with no standard input.
SelfHostedCommandOutput runSelfHostedSSHCommand(RemoteRunner& client, RemoteCommand cmd,
                                                SelfHostedOutputMode mode = SelfHostedOutputMode::Combined);

}  // namespace korb
