/*
 * Builds an EngineRegistry with "xray" and "clash" plugged in, each as two callbacks: one makes
 * the manager for a SharedConfig, the other runs the installer on env.
 */
#include "support/engines.h"

#include "mihomo/clash_manager.h"
#include "provisioning/mihomo_provision.h"
#include "provisioning/xray_provision.h"

namespace korb::testing {

std::shared_ptr<EngineRegistry> realEngines(const EnvPtr& env, XrayEngineDeps xray, ClashEngineDeps mihomo) {
  // An empty env replaces the whole struct, not just that field. This comes before the lambdas
  // copy xray and mihomo, which they keep after the return.
  if (!xray.env) xray = XrayEngineDeps::forEnv(env);
  if (!mihomo.env) mihomo = ClashEngineDeps::forEnv(env);
  auto engines = std::make_shared<EngineRegistry>(env);
  (void)engines->plug("xray",
                      {
                          .newKernel = [xray](SharedConfig* cfg) { return std::make_shared<XrayManager>(cfg, xray); },
                          .install = [env](const Config* cfg) { return installXrayEngine(*env, cfg); },
                      });
  (void)engines->plug(
      "clash", {
                   .newKernel = [mihomo](SharedConfig* cfg) { return std::make_shared<ClashManager>(cfg, mihomo); },
                   .install = [env](const Config* cfg) { return installMihomoEngine(*env, cfg); },
               });
  return engines;
}

}  // namespace korb::testing
