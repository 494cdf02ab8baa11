// The router as the web API sees it: its interfaces, the LAN address shown
// in mobile-access links, its LAN networks, and the names the LuCI rule
// takes for the router's own. The interfaces are asked afresh at every
// call. Which clients are inside is PeerTrust's to say.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/lan_address.h"
#include "base/env.h"
#include "tproxy/tproxy_service.h"

namespace korb {

struct RouterViewOptions {
  // The router's interfaces (the system's when empty).
  InterfaceLister interfaces;
  // The LAN domain the router's name may carry ("lan" when empty).
  std::string lanDomain;
  // The router's host name and the extra names config.json gives.
  std::string hostName;
  std::vector<std::string> extraNames;
};

class RouterView {
 public:
  RouterView(EnvPtr env, RouterViewOptions options);

  std::vector<SystemInterface> interfaces() const;
  std::string lanIP() const;
  std::vector<IPv4Net> lanNets() const;
  bool isRouterName(std::string_view name) const;

 private:
  EnvPtr env_;
  RouterViewOptions options_;
  // The router's own host names, normalised: hostname, hostname.LANDOMAIN,
  // hostname.local and the names config.json adds.
  std::vector<std::string> names_;
};

}  // namespace korb
