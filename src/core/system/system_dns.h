// The upstream resolvers of the router's own internet connection.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"

namespace korb {

// The provider's resolvers from the first resolver file that names any
// under env's root (loopback entries left out), else 119.29.29.29 and 223.5.5.5. Never empty.
std::vector<std::string> getSystemDNS(const Env& env);

}  // namespace korb
