// Making a mihomo executable present: found at one of its known places, else
// installed from the router's packages.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/kernel.h"

namespace korb {

struct Config;

// The first of the configured path and the known places that exists (links
// followed) and is no directory; empty when none is.
std::string detectExistingClashBinary(const Env& env, const std::string& binPath);

// Succeeds when a mihomo executable exists afterwards: tries the packages
// "mihomo", then "clash-meta", within ctx. Fetching a release build when
// neither package exists is not done here.
Status ensureClashBinary(const Env& env, const std::string& binPath, const CallContext& ctx);
// The same bounded only by the package commands' own time-outs.
Status ensureClashBinary(const Env& env, const std::string& binPath);

// The engine registry's install operation for mihomo: done at once when the
// configured path or a fixed place has it, else ensureClashBinary.
Status installMihomoEngine(const Env& env, Config* cfg);

}  // namespace korb
