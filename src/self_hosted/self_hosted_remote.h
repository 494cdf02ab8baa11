// The read-modify-write of a self-hosted server's Xray configuration, the
// one way this system changes what a server serves: a read that reports the
// file with its SHA-256 and reconciles the record, and an apply that
// replaces the file only while it still has that SHA-256 (other routers may
// manage the same server), tests it with Xray, restarts Xray and puts the
// old file back when Xray does not come up. Both serialise on a lock file on
// the server.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/remote_runner.h"
#include "core/store/records.h"
#include "self_hosted/self_hosted_snapshot.h"

namespace korb {

inline constexpr std::chrono::seconds kSelfHostedReadTimeout{60};
inline constexpr std::chrono::seconds kSelfHostedApplyTimeout{90};

// Reads the snapshot and reconciles server with it (restore). On success
// server is the reconciled record; on a failed reconciliation it is left as
// it was. Fails with "远端配置读取失败，请检查 SSH 权限和 Xray 状态" when the
// read fails in any way, with the parser's text for a malformed report, or
// with restore's error.
Result<SelfHostedSnapshot> readSelfHostedSnapshot(RemoteRunner& client, SelfHostedServer& server,
                                                  const StopSignal* cancel = nullptr);

// The expected version an apply may carry: "missing", or 64 hex digits.
bool validSelfHostedConfigVersion(std::string_view hash);

inline constexpr const char* kSelfHostedApplyFailed = "远端配置应用失败，请检测连接后重试；原配置已保留或恢复";
inline constexpr const char* kSelfHostedApplyUnknown = "远端配置应用结果未知，请检测连接刷新后再操作";
inline constexpr const char* kSelfHostedApplyEngineStopped =
    "远端配置应用失败，原配置已恢复，但 Xray 未能启动，请检查服务器后重新检测连接";

// The detail of kSelfHostedApplyEngineStopped: the server holds its previous
// file, and Xray does not run it.
struct SelfHostedEngineStopped {};

// The detail of an apply's error when the apply ended without one of the
// script's own statuses for a file kept or put back (the connection broke,
// the command was ended at its time-out, a signal's status): the new file
// may be in place or not, and Xray may run it or not. uploadedHash is the
// SHA-256 of what was sent.
struct SelfHostedApplyCutOff {
  std::string uploadedHash;
  bool metadataOnly = false;
};

// Uploads config as the server's configuration, written with two-space
// indent and keys in byte order, if the file's SHA-256 is still
// expectedHash ("missing": still no file). metadataOnly replaces the file
// without restarting Xray. Fails with "无效的远端配置版本" (nothing sent) for
// a hash of another form, "服务器配置已被其他设备修改，请检测连接后重试" when
// the file changed meanwhile, kSelfHostedApplyEngineStopped when Xray
// started neither with the new file nor with the previous one put back,
// kSelfHostedApplyFailed when the script reported another failure with one
// of its own statuses (the server then has its previous file), and
// kSelfHostedApplyUnknown with SelfHostedApplyCutOff for any other end.
Status applySelfHostedSnapshot(RemoteRunner& client, const nlohmann::json& config, std::string_view expectedHash,
                               bool metadataOnly, const StopSignal* cancel = nullptr);

// What a cut-off apply did, read on another connection (the read waits for
// an apply still running on the server): the file the apply was made
// against is the apply's failure (kSelfHostedApplyFailed, now checked, or
// kSelfHostedApplyEngineStopped when Xray does not run it); the
// uploaded file in place is a success once Xray runs it, which nobody heard
// the apply report: Xray is restarted on it (as the apply would have) and
// must be active after (a metadata-only apply needs no restart). Anything
// else, or no answer, is kSelfHostedApplyUnknown.
Status settleSelfHostedApply(RemoteRunner& client, const SelfHostedApplyCutOff& cut, std::string_view expectedHash,
                             const StopSignal* cancel = nullptr);

}  // namespace korb
