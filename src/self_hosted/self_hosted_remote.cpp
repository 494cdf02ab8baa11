#include "self_hosted/self_hosted_remote.h"

#include "base/json_text.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_scripts.h"
#include "self_hosted/ssh_output.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

namespace {

constexpr int kApplyConflictStatus = 33;
constexpr int kApplyNotRestoredStatus = 31;
constexpr int kApplyRestoredNotRunningStatus = 34;

// The apply script's own statuses for a live file it never replaced or put
// back: its refusals before the move and its roll-back. Past 128 a status is
// a signal's, which may have come after the move; 31 is a roll-back that
// could not put the old file back.
bool keptOrRestored(int status) { return status > 0 && status < 128 && status != kApplyNotRestoredStatus; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int exitStatusOf(const std::optional<Error>& err) {
  if (!err) return 0;
  const SelfHostedExitStatus* s = err->find<SelfHostedExitStatus>();
  return s ? s->status : -1;
}

// The snapshot script's standard output: what a read and the settling of
// a cut-off apply both parse.
SelfHostedCommandOutput runSnapshotRead(RemoteRunner& client, const StopSignal* cancel) {
  RemoteCommand cmd;
  cmd.script = selfHostedScript(SelfHostedScript::SnapshotRead);
  cmd.timeout = kSelfHostedReadTimeout;
  cmd.cancel = cancel;
  return runSelfHostedSSHCommand(client, std::move(cmd), SelfHostedOutputMode::StandardOutputOnly);
}

}  // namespace

Result<SelfHostedSnapshot> readSelfHostedSnapshot(RemoteRunner& client, SelfHostedServer& server,
                                                  const StopSignal* cancel) {
  SelfHostedCommandOutput r = runSnapshotRead(client, cancel);
  if (r.error) {
    KLOG("[自建节点 #%d] 远端配置读取失败: %v", server.id, *r.error);
    return fail("远端配置读取失败，请检查 SSH 权限和 Xray 状态");
  }
  auto snap = parseSelfHostedSnapshot(r.output);
  if (!snap) return snap;
  auto restored = snap->restore(server);
  if (!restored) return fail(restored.error());
  server = std::move(*restored);
  return snap;
}

bool validSelfHostedConfigVersion(std::string_view hash) {
  if (hash == "missing") return true;
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!isHex(c)) return false;
  }
  return true;
}

Status applySelfHostedSnapshot(RemoteRunner& client, const nlohmann::json& config, std::string_view expectedHash,
                               bool metadataOnly, const StopSignal* cancel) {
  if (!validSelfHostedConfigVersion(expectedHash)) return fail("无效的远端配置版本");
  RemoteCommand cmd;
  cmd.script = selfHostedScript(SelfHostedScript::SnapshotApply);
  cmd.args = {std::string(expectedHash), metadataOnly ? "1" : "0"};
  cmd.input = jsonf::dump(config, 2);
  if (cmd.input->size() > kSelfHostedConfigMaxBytes) {
    // No read could take it back afterwards.
    KLOG("[自建节点] 远端配置过大（%d 字节），未上传", static_cast<int64_t>(cmd.input->size()));
    return fail(kSelfHostedApplyFailed);
  }
  SelfHostedApplyCutOff cut{shHash(*cmd.input), metadataOnly};
  cmd.timeout = kSelfHostedApplyTimeout;
  cmd.cancel = cancel;
  SelfHostedCommandOutput r = runSelfHostedSSHCommandInput(client, std::move(cmd));
  if (!r.error) return {};
  const int status = exitStatusOf(r.error);
  if (status == kApplyConflictStatus) return fail("服务器配置已被其他设备修改，请检测连接后重试");
  KLOG("[自建节点] 远端配置应用失败: %s", selfHostedCommandError(r.error, r.output));
  if (status == kApplyRestoredNotRunningStatus) {
    return fail(Error(kSelfHostedApplyEngineStopped).withDetail(SelfHostedEngineStopped{}));
  }
  if (keptOrRestored(status)) return fail(kSelfHostedApplyFailed);
  return fail(Error(kSelfHostedApplyUnknown).withDetail(std::move(cut)));
}

Status settleSelfHostedApply(RemoteRunner& client, const SelfHostedApplyCutOff& cut, std::string_view expectedHash,
                             const StopSignal* cancel) {
  SelfHostedCommandOutput r = runSnapshotRead(client, cancel);
  auto snap = r.error ? Result<SelfHostedSnapshot>(fail(*r.error)) : parseSelfHostedSnapshot(r.output);
  if (!snap) {
    KLOG("[自建节点] 无法确认远端配置应用结果: %v", snap.error());
    return fail(kSelfHostedApplyUnknown);
  }
  if (snap->hash == cut.uploadedHash) {
    if (!cut.metadataOnly) {
      // The apply may have ended anywhere between its move and its report:
      // only a restart heard to end active says Xray runs the new file.
      RemoteCommand cmd;
      cmd.script = selfHostedScript(SelfHostedScript::SnapshotRestart);
      cmd.args = {cut.uploadedHash};
      cmd.timeout = kSelfHostedApplyTimeout;
      cmd.cancel = cancel;
      SelfHostedCommandOutput restarted = runSelfHostedSSHCommand(client, std::move(cmd));
      if (restarted.error) {
        KLOG("[自建节点] 远端已是新配置，但无法确认 Xray 已按新配置运行: %s",
             selfHostedCommandError(restarted.error, restarted.output));
        return fail(kSelfHostedApplyUnknown);
      }
    }
    KLOG(cut.metadataOnly ? "[自建节点] 应用中断，但远端已是新配置"
                          : "[自建节点] 应用中断，但远端已是新配置，Xray 已按新配置重启");
    return {};
  }
  if (snap->hash == expectedHash) {
    // The apply may have been cut in its roll-back, after the old file was
    // back and before anyone heard whether Xray came up with it.
    if (snap->state != "active" && snap->state != "missing") {
      return fail(Error(kSelfHostedApplyEngineStopped).withDetail(SelfHostedEngineStopped{}));
    }
    return fail(kSelfHostedApplyFailed);
  }
  return fail(kSelfHostedApplyUnknown);
}

}  // namespace korb
