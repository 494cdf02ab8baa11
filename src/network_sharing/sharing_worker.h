// One korb-share process: a node worker that keeps one server's sharing
// channel (with its health endpoint and the probe that proves the round
// trip), or a control worker that forwards one SSH connection. Workers are
// supervised children like the engines: a process group of their own, killed
// by the kernel when the service dies, reaped by a thread that lives as long
// as the child, and stopped with SIGKILL and a bounded wait.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "core/engine/engine_process.h"
#include "core/store/records.h"
#include "network_sharing/sharing_egress.h"
#include "network_sharing/sharing_health.h"

namespace korb {

inline constexpr const char* kKorbSharePath = "/usr/bin/korb-share";

class SharingWorker {
 public:
  ~SharingWorker();
  bool running() const { return isRunning(process_); }
  int probePort() const { return probePort_; }
  const SelfHostedNetworkShare& share() const { return share_; }
  // What the worker was started with; a change restarts it.
  const std::string& signature() const { return signature_; }
  void setSignature(std::string s) { signature_ = std::move(s); }
  // The last of its output, for the log when it fails.
  std::string outputTail() const;

  // A GET of the share's path through the probe port, with the health
  // domain as Host, answered with the token while the process runs. At most
  // 5 s; cancel ends it at once.
  bool probe(const StopSignal* cancel) const;
  // SIGKILL, the health endpoint closed, at most 3 s for the exit.
  void stop();

 private:
  friend Result<std::shared_ptr<SharingWorker>> spawnSharingWorker(const Env&, const std::string&,
                                                                   const nlohmann::json&, int, const StopSignal*);
  friend Result<std::shared_ptr<SharingWorker>> startSharingNodeWorker(
      const Env&, const std::string&, const SelfHostedServer&, const SelfHostedNetworkShare&, const SharingEgress&,
      const std::vector<std::string>&, const StopSignal*);
  std::shared_ptr<EngineProcess> process_;
  std::shared_ptr<LogTail> output_;
  std::unique_ptr<SharingHealthServer> health_;
  int probePort_ = 0;
  SelfHostedNetworkShare share_;
  std::string token_;
  std::string signature_;
};

// The service's environment without the proxy variables (any letter case)
// that would send the worker's own connections into a proxy; NO_PROXY and
// everything else pass.
std::vector<std::string> sharingWorkerEnvironment(const std::vector<std::string>& env);

// A free TCP port on 127.0.0.1.
Result<int> sharingFreePort();

// Whether the korb-share at path (run with "version", 5 s) is new enough;
// "缺少 Xray 26.3.27 共享组件，请安装包含共享组件的完整 Korb 包" otherwise.
Status checkSharingCore(const Env& env, const std::string& path, const StopSignal* cancel);

// Starts korb-share at core with config on its standard input ("run -c
// stdin:") and waits until probePort takes connections (30 tries of 100 ms
// plus a 100 ms pause). Fails with "无法启动共享组件" when it cannot start, and
// "共享组件启动失败，请检查出口网卡及系统权限" when it exits or never listens
// (the worker is stopped then); cancel ends the wait the same way. The
// error's cause holds why it could not start, or the end of its output.
Result<std::shared_ptr<SharingWorker>> spawnSharingWorker(const Env& env, const std::string& core,
                                                          const nlohmann::json& config, int probePort,
                                                          const StopSignal* cancel);

// A node worker for server's share: its health endpoint, a probe port and the
// client configuration.
Result<std::shared_ptr<SharingWorker>> startSharingNodeWorker(
    const Env& env, const std::string& core, const SelfHostedServer& server, const SelfHostedNetworkShare& share,
    const SharingEgress& egress, const std::vector<std::string>& lanNetworks, const StopSignal* cancel);

}  // namespace korb
