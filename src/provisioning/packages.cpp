/*
 * Runs the system package manager as time-limited commands and builds refresh-then-install on top
 * of them. installPackage picks the tool, refreshes its index and installs; both steps go through
 * runPackageCommand, which fits each one into the time the caller's context has left. Nothing is
 * kept between calls.
 */
#include "provisioning/packages.h"

#include <algorithm>

#include "base/command.h"
#include "core/system/logger.h"

namespace korb {
namespace {

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string detectPackageManager(const Env& env) { return env.commands().lookPath("apk") ? "apk" : "opkg"; }

Status runPackageCommand(const Env& env, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         const CallContext& ctx, std::string* output) {
  // Cleared first, so the early returns below leave no text of an earlier command in a reused
  // string.
  if (output) output->clear();
  if (ctx.cancel && ctx.cancel->stopped()) return fail(strf("%s 已取消", joinArgs(argv)));
  if (ctx.remaining().count() <= 0) return fail(strf("%s 超过时限，未执行", joinArgs(argv)));
  Command cmd;
  cmd.argv = argv;
  // The shorter bound wins: with a limit of 300 s and 40 s left in ctx, the command gets 40 s and
  // the time-out message names 40.
  cmd.timeout = std::min(limit, ctx.remaining());
  cmd.cancel = ctx.cancel;
  auto res = env.commands().run(cmd);
  if (!res) return fail(res.error());
  if (output) *output = res->combined();
  if (res->cancelled) return fail(strf("%s 已取消", joinArgs(argv)));
  if (res->timedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(cmd.timeout).count();
    return fail(strf("%s 超过 %d 秒未完成，已终止", joinArgs(argv), static_cast<int64_t>(secs)));
  }
  return res->status();
}

void refreshPackageIndex(const Env& env, const std::string& tool, const CallContext& ctx,
                         std::chrono::milliseconds limit) {
  std::string output;
  if (auto st = runPackageCommand(env, {tool, "update"}, limit, ctx, &output); !st) {
    KLOG("[依赖] %s update 失败: %v %s", tool, st.error(), output);
  }
}

Status installPackage(const Env& env, const std::string& name, const CallContext& ctx, const PackageLimits& limits) {
  const std::string tool = detectPackageManager(env);
  const bool apk = tool == "apk";
  refreshPackageIndex(env, tool, ctx, limits.index);
  std::string output;
  // Both steps draw on the same ctx, so a slow refresh shortens the install; if it used up the
  // time, this call fails without running the command.
  Status st = runPackageCommand(env, {tool, apk ? "add" : "install", name}, limits.install, ctx, &output);
  if (!st) {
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
