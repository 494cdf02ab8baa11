/*
 * Opens SSH connections from a server record and runs single commands on them, reducing each way a
 * command can end to one pair of output and error. The dial turns the record into login methods
 * and a host-key check for sshConnect; the caller then passes the resulting client to the command
 * runner. The runner sets the output caps itself, over whatever the caller put in the command.
 */
#include "self_hosted/ssh_transport.h"

#include "base/duration_text.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/ssh_auth.h"
#include "self_hosted/ssh_client.h"
#include "self_hosted/ssh_output.h"

namespace korb {

SelfHostedSSHDial dialSelfHostedSSHAt(const SelfHostedServer& server, const std::string& address,
                                      const StopSignal* cancel) {
  SelfHostedSSHDial out;
  auto auth = selfHostedSSHAuth(server);
  if (!auth) {
    out.error = auth.error();
    return out;
  }
  SshConnectOptions opts;
  opts.address = address;
  opts.user = server.sshUser;
  opts.auth = std::move(*auth);
  opts.timeout = kSelfHostedDialTimeout;
  opts.cancel = cancel;
  // The check below holds a reference to this local, so it must not be kept beyond this call. An
  // empty pin accepts the key presented, and the returned fingerprint tells the caller which one
  // it was.
  const std::string pinned = server.hostKeyFingerprint;
  opts.checkHostKey = [&pinned](const std::string& presented) -> Status {
    if (!pinned.empty() && pinned != presented) {
      return fail(strf("SSH 主机密钥已变化，期望 %s，实际 %s", pinned, presented));
    }
    return {};
  };
  SshConnectResult r = sshConnect(opts);
  out.client = std::move(r.client);
  out.fingerprint = std::move(r.fingerprint);
  out.error = std::move(r.error);
  return out;
}

SelfHostedSSHDial dialSelfHostedSSH(const SelfHostedServer& server, const StopSignal* cancel) {
  return dialSelfHostedSSHAt(server, selfHostedSSHAddress(server), cancel);
}

SelfHostedCommandOutput runSelfHostedSSHCommandInput(RemoteRunner& client, RemoteCommand cmd,
                                                     SelfHostedOutputMode mode) {
  cmd.outputLimit = kSelfHostedStdoutLimit;
  cmd.errorLimit = kSelfHostedStderrLimit;
  auto r = client.run(cmd);
  if (!r) return {"", r.error()};
  // These three endings come before the exit status and drop what was read, so partial output
  // never passes for a result.
  if (r->timedOut) return {"", Error(strf("命令执行超时（%s）", goDurationText(cmd.timeout)))};
  if (r->cancelled) return {"", Error("命令执行已取消")};
  if (r->outputOverflow) return {"", Error("远端响应过大，读取已停止")};
  std::optional<Error> exitError;
  if (!r->ok()) {
    exitError = Error(r->exitErrorText());
    // Only a positive status becomes a detail: exit 3 carries 3, while a failure without such a
    // status has the text alone.
    if (r->exitStatus > 0) exitError = std::move(*exitError).withDetail(SelfHostedExitStatus{r->exitStatus});
  }
  if (mode == SelfHostedOutputMode::StandardOutputOnly) {
    if (exitError) return {"", std::move(exitError)};
    return {std::move(r->out), std::nullopt};
  }
  std::string output = std::move(r->out);
  output += r->err;
  return {std::move(output), std::move(exitError)};
}

SelfHostedCommandOutput runSelfHostedSSHCommand(RemoteRunner& client, RemoteCommand cmd, SelfHostedOutputMode mode) {
  cmd.input.reset();
  return runSelfHostedSSHCommandInput(client, std::move(cmd), mode);
}

}  // namespace korb
