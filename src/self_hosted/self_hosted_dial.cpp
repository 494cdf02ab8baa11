#include "self_hosted/self_hosted_dial.h"

#include "core/system/logger.h"

namespace korb {

SelfHostedSSHDial dialSelfHosted(const SelfHostedServer& server, SelfHostedSSHRoute* route, const StopSignal* cancel) {
  if (route) {
    if (auto routed = route->dial(server, cancel)) return std::move(*routed);
  }
  return dialSelfHostedSSH(server, cancel);
}

Status rememberSelfHostedFingerprint(Store& store, int32_t serverId, const std::string& fingerprint) {
  if (fingerprint.empty()) return {};
  // Most connections find the key pinned already: they touch nothing, not
  // even the record's update time.
  auto current = store.GetSelfHostedServer(serverId);
  if (!current || !current->hostKeyFingerprint.empty()) return {};
  bool pinned = false;
  store.editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) {
    e.UpdateSelfHostedServer(serverId, [&](SelfHostedServer& s) {
      if (!s.hostKeyFingerprint.empty()) return;
      s.hostKeyFingerprint = fingerprint;
      pinned = true;
    });
  });
  if (!pinned) return {};
  // Not taken back when the disk refuses it: a pin that stays in memory
  // still turns away another key until the service restarts.
  return store.Save();
}

SelfHostedSSHDial connectSelfHosted(Store& store, const SelfHostedServer& server, SelfHostedSSHRoute* route,
                                    const StopSignal* cancel) {
  SelfHostedSSHDial d = dialSelfHosted(server, route, cancel);
  if (!d.client) return d;
  if (auto st = rememberSelfHostedFingerprint(store, server.id, d.fingerprint); !st) {
    KLOG("[自建节点 #%d] ⚠ 保存主机密钥失败: %v", server.id, st.error());
  }
  return d;
}

}  // namespace korb
