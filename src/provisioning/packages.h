// Installing a router package with the system's package manager: apk on
// newer OpenWrt, opkg before it.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"

namespace korb {

// Refreshes the package lists (failures ignored) and installs name. A failed
// install logs the manager's output and gives its error ("exit status 255").
Status installPackage(const Env& env, const std::string& name);

}  // namespace korb
