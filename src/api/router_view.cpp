#include "api/router_view.h"

#include "api/access_gate.h"
#include "base/files.h"
#include "base/strings.h"

namespace korb {

RouterView::RouterView(EnvPtr env, RouterViewOptions options) : env_(std::move(env)), options_(std::move(options)) {
  const std::string name = normalisedHostName(options_.hostName);
  if (!name.empty()) {
    names_.push_back(name);
    names_.push_back(name + "." + (options_.lanDomain.empty() ? std::string("lan") : options_.lanDomain));
    names_.push_back(name + ".local");
  }
  for (const auto& extra : options_.extraNames) {
    if (std::string n = normalisedHostName(trimASCIISpace(extra)); !n.empty()) names_.push_back(std::move(n));
  }
}

std::vector<SystemInterface> RouterView::interfaces() const {
  return options_.interfaces ? options_.interfaces() : listNetInterfaces();
}

std::string RouterView::lanIP() const { return getLANIP(interfaces()); }

std::vector<IPv4Net> RouterView::lanNets() const { return getLANIPv4Nets(interfaces()); }

bool RouterView::isRouterName(std::string_view name) const {
  for (const auto& n : names_) {
    if (n == name) return true;
  }
  // Names the hosts file gives the router's own addresses: read only for
  // a Host the fixed names do not cover, so it may change while running.
  auto hosts = readFile(env_->system("/etc/hosts"));
  if (!hosts) return false;
  for (const auto& n : hostsFileNames(*hosts, interfaces())) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace korb
