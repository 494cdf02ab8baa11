/*
 * Looks up the embedded text of a script by its file name, so the names here must match the files
 * under scripts/ exactly.
 */
#include "self_hosted/self_hosted_scripts.h"

namespace korb {

std::string_view selfHostedScript(SelfHostedScript which) {
  switch (which) {
    case SelfHostedScript::TLSCertificate:
      return embeddedSelfHostedScript("tls_certificate.sh");
    case SelfHostedScript::FirewallPorts:
      return embeddedSelfHostedScript("firewall_ports.sh");
    case SelfHostedScript::SnapshotRead:
      return embeddedSelfHostedScript("snapshot_read.sh");
    case SelfHostedScript::SnapshotApply:
      return embeddedSelfHostedScript("snapshot_apply.sh");
    case SelfHostedScript::SnapshotRestart:
      return embeddedSelfHostedScript("snapshot_restart.sh");
    case SelfHostedScript::DeployPackages:
      return embeddedSelfHostedScript("deploy_packages.sh");
    case SelfHostedScript::DeployInstall:
      return embeddedSelfHostedScript("deploy_install.sh");
  }
  // Reached only by a value that is none of the enumerators, which gets an empty view.
  return {};
}

}  // namespace korb
