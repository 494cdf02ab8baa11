// The engine registry as the service wires it, for tests that need the real
// adapters behind an engine choice.
#pragma once

#include <memory>

#include "base/env.h"
#include "core/engine/engine_registry.h"
#include "mihomo/clash_manager.h"
#include "xray/xray_manager.h"

namespace korb::testing {

// Both engines with their real adapter and installer on env; Xray adapters
// are built with xray, mihomo adapters with mihomo (each a fresh set on env
// when its env is empty).
std::shared_ptr<EngineRegistry> realEngines(const EnvPtr& env, XrayEngineDeps xray = {}, ClashEngineDeps mihomo = {});

}  // namespace korb::testing
