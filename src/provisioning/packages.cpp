#include "provisioning/packages.h"

#include "base/command.h"
#include "core/system/logger.h"

namespace korb {

Status installPackage(const Env& env, const std::string& name) {
  CommandRunner& run = env.commands();
  bool apk = run.lookPath("apk").has_value();
  std::string tool = apk ? "apk" : "opkg";
  std::string verb = apk ? "add" : "install";

  Command update;
  update.argv = {tool, "update"};
  update.timeout = std::chrono::seconds(60);
  auto updated = run.run(update);
  Status refreshed = updated ? updated->status() : Status(fail(updated.error()));
  if (!refreshed) KLOG("[依赖] %s update 失败: %v", tool, refreshed.error());
  Command install;
  install.argv = {tool, verb, name};
  install.timeout = std::chrono::minutes(5);
  auto res = run.run(install);
  Status st = res ? res->status() : Status(fail(res.error()));
  if (!st) {
    std::string output = res ? res->combined() : std::string();
    if (apk) {
      KLOG("[依赖] apk add %s 失败: %s", name, output);
    } else {
      KLOG("[依赖] opkg install %s 失败: %s", name, output);
    }
    return st;
  }
  KLOG("[依赖] %s ✓ 安装成功", name);
  return {};
}

}  // namespace korb
