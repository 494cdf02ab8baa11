// Opening and closing the sharing channel of one server: the one sharing
// operation that changes a server. Opening checks the server's Xray, adds
// this router's share to its configuration with the compare-and-swap, opens
// the entry port, stores the reconciled record and only then lists the
// server for the sharing workers. A step after the apply that fails takes
// the share off the server again.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "base/random.h"
#include "base/strings.h"
#include "core/system/logger.h"
#include "network_sharing/network_sharing_service.h"
#include "self_hosted/self_hosted_firewall.h"
#include "self_hosted/self_hosted_network_share.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_snapshot.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

namespace {

constexpr size_t kMaxSharedServers = 32;

SelfHostedAnswer statusAnswer(const SelfHostedSharing& sharing) { return {200, sharing.statusJSON()}; }

// The share's credential never shows in an answer.
std::string hidden(std::string text, const std::string& uuid) {
  for (size_t at = text.find(uuid); !uuid.empty() && at != std::string::npos; at = text.find(uuid, at + 3)) {
    text.replace(at, uuid.size(), "***");
  }
  return text;
}

}  // namespace

SelfHostedAnswer SelfHostedServers::setSharingChannel(int32_t id, bool enabled, const StopSignal* cancel) {
  if (!opts_.sharing) return selfHostedError(503, "网络共享服务尚未就绪");
  SelfHostedSharing& sharing = *opts_.sharing;
  // No record is needed to switch a channel off.
  auto held = hold(id, "服务器正在部署中", "");
  if (!held) return held.error();
  if (!enabled) {
    if (auto st = sharing.setNode(id, false); !st) return selfHostedError(500, st.error().message());
    return statusAnswer(sharing);
  }
  const SelfHostedSharing::State status = sharing.sharingStatus();
  if (!status.enabled) return selfHostedError(409, "请先开启共享本机网络");
  const auto& listed = status.servers;
  if (listed.size() >= kMaxSharedServers && std::find(listed.begin(), listed.end(), id) == listed.end()) {
    return selfHostedError(409, "最多连接 32 个共享节点");
  }
  if (!held->record) return selfHostedError(404, "服务器不存在");
  SelfHostedServer rec = *held->record;
  SelfHostedWork work(stop_, cancel);
  SelfHostedSSHDial d = connect(rec, work.signal());
  if (!d.client) return work.refused(409, "SSH 连接失败: " + d.error.value_or(Error()).message());
  RemoteRunner& client = *d.client;
  auto version = runSelfHostedSSHCommand(
      client, RemoteCommand{.script = "xray version", .timeout = std::chrono::seconds(15), .cancel = work.signal()});
  if (version.error || !supportsSharingVersion(version.output)) {
    return work.refused(409, "节点共享需要 Xray 26.3.27 或更新版本，请先重新部署更新内核");
  }
  auto snap = readSelfHostedSnapshot(client, rec, work.signal());
  if (!snap) return work.refused(409, snap.error().message());
  if (snap->state != "active") return selfHostedError(409, "请先检测连接，确认节点已部署并正在运行");
  auto uuid = randomSelfHostedUUID();
  if (!uuid) return selfHostedError(500, "无法创建共享凭据");

  auto failed = [&](const Error& e) { return selfHostedError(409, hidden(e.message(), *uuid)); };
  auto prepared = prepareSelfHostedNetworkShare(snap->config, rec, status.deviceId, status.deviceName, *uuid);
  if (!prepared) return failed(prepared.error());
  const bool changed = prepared->config.dump() != snap->config.dump();
  if (work.cancelled()) return work.cancelledAnswer();
  // From here the change runs to its end, whether anyone still waits for
  // the answer or not: the ports, the record and the list follow the
  // configuration. Each step runs on a live connection: the apply's own
  // until it is cut, then the one its settle made, then a new one.
  std::unique_ptr<RemoteRunner> fresh;
  RemoteRunner* live = &client;
  auto onLive = [&](const std::function<Status(RemoteRunner&)>& step) -> Status {
    Status st = step(*live);
    if (st || !st.error().find<SelfHostedConnectionLost>()) return st;
    SelfHostedSSHDial again = reconnect(rec);
    if (!again.client) return st;
    fresh = std::move(again.client);
    live = fresh.get();
    return step(*live);
  };
  if (changed) {
    Status st = applyRemote(rec, client, prepared->config, snap->hash, false, &fresh);
    if (fresh) live = fresh.get();
    if (!st) return failed(st.error());
  }
  // A step after the apply that fails takes the share off the server again,
  // so the answer, the record and the list all say it is not there. When
  // that fails too, the record keeps what the server holds.
  auto undone = [&](int status, const Error& e, bool saved) {
    std::string text = e.message();
    if (!changed) return selfHostedError(status, hidden(text, *uuid));
    const SelfHostedServer now = saved ? opts_.store->GetSelfHostedServer(id).value_or(rec) : rec;
    std::optional<SelfHostedServer> back;
    std::unique_ptr<RemoteRunner> settled;  // outlives the step that ran on the connection it replaced
    Status st = onLive([&](RemoteRunner& c) -> Status {
      SelfHostedServer read = now;
      auto again = readSelfHostedSnapshot(c, read, &stop_);
      if (!again) return fail(again.error());
      if (again->config != prepared->config) return fail("服务器配置已被其他设备修改");
      if (auto put = applyRemote(read, c, snap->config, again->hash, false, &settled); !put) return put;
      SelfHostedSnapshot restored = *again;
      restored.config = snap->config;
      auto r = restored.restore(read);
      if (!r) return fail(r.error());
      back = std::move(*r);
      return {};
    });
    if (st) {
      if (auto kept = saveRemote(*back); !kept) KLOG("[自建节点 #%d] 撤销后保存记录失败: %v", id, kept.error());
      text += "；已撤销服务器上的共享配置";
    } else {
      KLOG("[自建节点 #%d] 撤销共享配置失败: %v", id, st.error());
      text += "；服务器上的共享配置未能撤销，请检测连接后重试";
      if (!saved) {
        SelfHostedSnapshot applied = *snap;
        applied.config = prepared->config;
        if (auto r = applied.restore(rec)) {
          if (auto kept = saveRemote(*r); !kept) KLOG("[自建节点 #%d] 保存记录失败: %v", id, kept.error());
        }
      }
    }
    return selfHostedError(status, hidden(text, *uuid));
  };
  SelfHostedServer entry = rec;
  entry.xrayPort = prepared->share.port;
  if (auto st = onLive([&](RemoteRunner& c) { return openSelfHostedPorts(c, entry, &stop_); }); !st) {
    return undone(409, st.error(), false);
  }
  SelfHostedSnapshot applied = *snap;
  applied.config = prepared->config;
  auto reconciled = applied.restore(rec);
  if (!reconciled) return undone(409, reconciled.error(), false);
  if (auto st = saveRemote(*reconciled); !st) return undone(500, errorf("保存失败: %w", st.error()), false);
  // Sharing went off meanwhile: the server gets its configuration back
  // rather than keep a share nobody uses.
  if (auto st = sharing.setNode(id, true); !st) return undone(409, st.error(), true);
  return statusAnswer(sharing);
}

}  // namespace korb
