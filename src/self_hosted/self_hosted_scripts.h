// The shell scripts self-hosted servers run, kept as files under
// self_hosted/scripts/ and compiled into the service (cmake/embed_files.cmake
// generates their source). A script is sent as fixed text; the values it
// works on arrive as its positional arguments and on standard input.
#pragma once

#include <string_view>

namespace korb {

enum class SelfHostedScript {
  TLSCertificate,   // tls_certificate.sh: publishes the certificate pair Xray reads
  FirewallPorts,    // firewall_ports.sh: opens ports in firewalld or ufw
  SnapshotRead,     // snapshot_read.sh: reports Xray's configuration and state
  SnapshotApply,    // snapshot_apply.sh: replaces the configuration if unchanged since it was read
  SnapshotRestart,  // snapshot_restart.sh: restarts Xray if the configuration is the uploaded one
  DeployPackages,   // deploy_packages.sh: the packages a deploy needs
  DeployInstall,    // deploy_install.sh: Xray by the pinned upstream installer
};

// The script's text, as the file holds it.
std::string_view selfHostedScript(SelfHostedScript which);

// The text of a file of scripts/ by name; empty when there is none.
std::string_view embeddedSelfHostedScript(std::string_view fileName);

}  // namespace korb
