#include "self_hosted/self_hosted_scripts.h"

namespace korb {

std::string_view selfHostedScript(SelfHostedScript which) {
  switch (which) {
    case SelfHostedScript::TLSCertificate:
      return embeddedSelfHostedScript("tls_certificate.sh");
    case SelfHostedScript::FirewallPorts:
      return embeddedSelfHostedScript("firewall_ports.sh");
  }
  return {};
}

}  // namespace korb
