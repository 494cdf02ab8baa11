/*
 * Runs the certificate script on the server over SSH and stores its result in the record. The
 * steps are the test of need, the check of the settings, the run and the reading of its output; a
 * failure at one ends the sequence, and the record is changed only by the last.
 */
#include "self_hosted/self_hosted_tls_remote.h"

#include "self_hosted/self_hosted_tls.h"
#include "self_hosted/ssh_output.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

Status prepareSelfHostedTLS(RemoteRunner& client, SelfHostedServer& s, const StopSignal* cancel, const Clock& clock) {
  if (!needsSelfHostedTLS(s)) return {};
  // Bad settings are caught here, before a remote run that may take up to 480 seconds.
  if (auto st = validateSelfHostedTLS(s, clock); !st) return st;
  SelfHostedTLSCall call = selfHostedTLSCall(s);
  RemoteCommand cmd;
  cmd.script = std::string(call.script);
  cmd.shell = RemoteShell::Bash;
  cmd.args = std::move(call.args);
  cmd.input = std::move(call.input);
  cmd.timeout = call.timeout;
  cmd.cancel = cancel;
  SelfHostedCommandOutput r = runSelfHostedSSHCommandInput(client, std::move(cmd));
  // Output of a failed run serves only for the error text and is not searched for a fingerprint.
  if (r.error) return fail(selfHostedTLSFailure(selfHostedCommandError(r.error, r.output)));
  return recordSelfHostedTLSResult(s, r.output);
}

Status prepareSelfHostedLinkTLS(RemoteRunner& client, SelfHostedServer& s, std::string_view protocol,
                                const StopSignal* cancel, const Clock& clock) {
  if (!needsSelfHostedLinkTLS(s, protocol)) return {};
  return prepareSelfHostedTLS(client, s, cancel, clock);
}

}  // namespace korb
