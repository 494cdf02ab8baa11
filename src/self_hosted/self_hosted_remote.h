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

// Uploads config as the server's configuration, written with two-space
// indent and keys in byte order, if the file's SHA-256 is still
// expectedHash ("missing": still no file). metadataOnly replaces the file
// without restarting Xray. Fails with "无效的远端配置版本" (nothing sent) for
// a hash of another form, "服务器配置已被其他设备修改，请检测连接后重试" when
// the file changed meanwhile, and "远端配置应用失败，请检测连接后重试；原配置已保留或恢复"
// for every other failure; the server then has its previous file.
Status applySelfHostedSnapshot(RemoteRunner& client, const nlohmann::json& config, std::string_view expectedHash,
                               bool metadataOnly, const StopSignal* cancel = nullptr);

}  // namespace korb
