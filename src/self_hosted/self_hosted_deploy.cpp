// The deploy: a Linux server with systemd and a root login turned into an
// Xray server this router manages. The request only marks the record; a task
// of its own does the steps under the server's lock and writes the deploy
// log the page polls.
#include "self_hosted/self_hosted_deploy.h"

#include "base/json_fields.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/text_fields.h"
#include "base/time_text.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_firewall.h"
#include "self_hosted/self_hosted_inbounds.h"
#include "self_hosted/self_hosted_keys.h"
#include "self_hosted/self_hosted_metadata.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_scripts.h"
#include "self_hosted/self_hosted_service.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_tls_remote.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "self_hosted/ssh_output.h"

namespace korb {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPrecheck =
    "test \"$(uname -s)\" = Linux && command -v systemctl >/dev/null && test -d /run/systemd/system && id -u";
constexpr const char* kKeyCommand =
    "XRAY_BIN=$(command -v xray 2>/dev/null || echo /usr/local/bin/xray); \"$XRAY_BIN\" x25519";
constexpr const char* kInterrupted = "部署被服务重启中断，请重新部署";
constexpr size_t kDeployLogCap = 256 << 10;
constexpr auto kLogSaveEvery = 1s;

bool hasInbounds(const json& config) {
  const json& in = shMember(config, "inbounds");
  return in.is_array() && !in.empty();
}

}  // namespace

SelfHostedX25519 parseSelfHostedX25519(std::string_view output) {
  SelfHostedX25519 keys;
  forEachLine(output, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string label;
    for (char c : line.substr(0, colon)) {
      if (!isASCIISpace(c)) label += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const std::string value(trimSpace(line.substr(colon + 1)));
    if (label == "privatekey") keys.privateKey = value;
    if (label == "publickey" || label == "password") keys.publicKey = value;
    return true;
  });
  return keys;
}

std::string appendSelfHostedDeployLine(std::string log, std::string_view clock, std::string_view entry) {
  log.append(clock).append(" ").append(entry).append("\n");
  if (log.size() > kDeployLogCap) {
    size_t cut = log.size() - kDeployLogCap;
    const size_t nl = log.find('\n', cut);
    cut = nl == std::string::npos ? cut : nl + 1;
    log.erase(0, cut);
  }
  return log;
}

void SelfHostedServers::appendDeployLog(int32_t id, std::string_view entry, bool forceSave) {
  KLOG("[自建节点 #%d] %s", id, entry);
  const LocalFields t = localFields(opts_.env->clock().now());
  const std::string clock = strf("%02d:%02d:%02d", t.hour, t.minute, t.second);
  Store& store = *opts_.store;
  store.UpdateSelfHostedServer(
      id, [&](SelfHostedServer& s) { s.deployLog = appendSelfHostedDeployLine(std::move(s.deployLog), clock, entry); });
  // The page polls the log from memory; the flash is written at most once
  // a second, and at the end.
  std::lock_guard lk(logMu_);
  const auto now = std::chrono::steady_clock::now();
  if (forceSave || now - lastLogSave_ >= kLogSaveEvery) {
    lastLogSave_ = now;
    if (auto st = store.Save(); !st) KLOG("[自建节点 #%d] ⚠ 保存部署日志失败: %v", id, st.error());
  }
}

void SelfHostedServers::failDeploy(int32_t id, const Error& err) {
  const std::string text = stop_.stopped() ? std::string(kInterrupted) : err.message();
  appendDeployLog(id, "失败: " + text, false);
  opts_.store->UpdateSelfHostedServer(id, [&](SelfHostedServer& s) {
    s.status = std::string(kSelfHostedFailed);
    s.lastError = text;
  });
  if (auto st = opts_.store->Save(); !st) KLOG("[自建节点 #%d] ⚠ 保存部署状态失败: %v", id, st.error());
}

SelfHostedAnswer SelfHostedServers::deploy(std::optional<int32_t> id) {
  if (!id || *id <= 0) return selfHostedError(400, "无效的服务器 ID");
  Store& store = *opts_.store;
  auto first = store.GetSelfHostedServer(*id);
  if (!first) return selfHostedError(404, "自建服务器不存在");
  if (selfHostedBusy(first->status)) return selfHostedError(409, "服务器正在部署中");
  {
    auto mu = locks_.lockFor(*id);
    std::lock_guard lk(*mu);
    auto server = store.GetSelfHostedServer(*id);
    if (!server) return selfHostedError(404, "自建服务器不存在");
    if (selfHostedBusy(server->status)) return selfHostedError(409, "服务器正在部署中");
    auto saved = store.update([&](StoreEdit& e) -> Status {
      e.UpdateSelfHostedServer(*id, [](SelfHostedServer& s) {
        s.status = std::string(kSelfHostedDeploying);
        s.deployLog.clear();
        s.lastError.clear();
      });
      return {};
    });
    if (!saved) {
      const std::string text = "保存部署状态失败: " + saved.error().message();
      // Shown on the page until the next deploy; memory only, as the disk
      // refused the status.
      store.UpdateSelfHostedServer(*id, [&](SelfHostedServer& s) { s.lastError = text; });
      return selfHostedError(500, text);
    }
  }
  {
    std::lock_guard lk(tasksMu_);
    // Finished tasks are joined here, so the list stays as short as the
    // deploys running.
    std::erase_if(tasks_, [](const DeployTask& t) { return t.done->load(); });
    ++running_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(DeployTask{done, std::jthread([this, done, server = *id] {
                                  runDeploy(server);
                                  std::lock_guard lk(tasksMu_);
                                  --running_;
                                  done->store(true);
                                })});
  }
  return {200, nlohmann::ordered_json{{"message", "已开始部署 Xray"}, {"status", "deploying"}}};
}

void SelfHostedServers::runDeploy(int32_t id) {
  auto mu = locks_.lockFor(id);
  std::lock_guard lk(*mu);
  Store& store = *opts_.store;
  auto found = store.GetSelfHostedServer(id);
  if (!found) return;
  SelfHostedServer rec = std::move(*found);
  const Clock& clock = opts_.env->clock();
  auto logLine = [&](std::string_view entry) { appendDeployLog(id, entry, false); };
  auto failed = [&](Error e) {
    failDeploy(id, e);
    return;
  };

  logLine("连接 SSH " + selfHostedSSHAddress(rec));
  SelfHostedSSHDial d = connect(rec);
  if (!d.client) return failed(errorf("SSH 连接失败: %w", d.error.value_or(Error("SSH 连接失败"))));
  RemoteRunner& client = *d.client;
  auto run = [&](std::string_view script, std::chrono::seconds timeout, std::vector<std::string> args = {}) {
    return runSelfHostedSSHCommand(
        client,
        RemoteCommand{.script = std::string(script), .args = std::move(args), .timeout = timeout, .cancel = &stop_});
  };

  auto pre = run(kPrecheck, 15s);
  if (pre.error || trimSpace(pre.output) != "0") {
    return failed(Error("需要使用 systemd 的 Linux 服务器，且 SSH 账号必须具有 root 权限"));
  }
  auto snap = readSelfHostedSnapshot(client, rec, &stop_);
  if (!snap) return failed(snap.error());

  logLine("[1/5] 安装系统依赖");
  auto packages = run(selfHostedScript(SelfHostedScript::DeployPackages), 360s);
  if (packages.error)
    return failed(Error(strf("安装依赖失败: %s", selfHostedCommandError(packages.error, packages.output))));

  logLine("[2/5] 安装 Xray-core");
  auto install =
      run(selfHostedScript(SelfHostedScript::DeployInstall), 360s, {opts_.installer.url, opts_.installer.sha256});
  if (install.error || install.output.find("Xray") == std::string::npos) {
    return failed(Error(strf("Xray 安装失败: %s", selfHostedCommandError(install.error, install.output))));
  }
  logLine(trimSpace(install.output));

  if (snap->state == "missing") {
    snap = readSelfHostedSnapshot(client, rec, &stop_);
    if (!snap) return failed(snap.error());
  }

  if (rec.realityPrivateKey.empty() || rec.realityPublicKey.empty()) {
    logLine("[3/5] 生成 Reality 密钥");
    auto keys = run(kKeyCommand, 20s);
    if (keys.error) return failed(errorf("Reality 密钥生成失败: %w", *keys.error));
    const SelfHostedX25519 pair = parseSelfHostedX25519(keys.output);
    if (pair.privateKey.empty() || pair.publicKey.empty())
      return failed(Error("无法解析 Reality 密钥，请检查 Xray 版本"));
    auto shortId = randomSelfHostedHex(8);
    if (!shortId) return failed(errorf("生成 Short ID 失败: %w", shortId.error()));
    rec.realityPrivateKey = pair.privateKey;
    rec.realityPublicKey = pair.publicKey;
    rec.shortId = *shortId;
    // The keys go on disk again with the reconciled record at the end.
    auto saved = store.update([&](StoreEdit& e) -> Status {
      e.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) {
        s.realityPrivateKey = rec.realityPrivateKey;
        s.realityPublicKey = rec.realityPublicKey;
        s.shortId = rec.shortId;
      });
      return {};
    });
    if (!saved) KLOG("[自建节点 #%d] ⚠ 保存 Reality 密钥失败: %v", id, saved.error());
  }

  logLine("[4/5] 写入并校验 Xray 配置");
  if (auto st = prepareSelfHostedTLS(client, rec, &stop_, clock); !st) return failed(st.error());
  auto pinned = store.update([&](StoreEdit& e) -> Status {
    e.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) { s.tlsFingerprint = rec.tlsFingerprint; });
    return {};
  });
  if (!pinned) return failed(pinned.error());

  json config;
  if (snap->state == "missing" || !hasInbounds(snap->config)) {
    auto built = buildSelfHostedXrayConfig(rec, clock);
    if (!built) return failed(built.error());
    auto parsed = jsonf::parse(*built);
    if (!parsed) return failed(parsed.error());
    if (snap->config.is_object()) {
      config = snap->config;
      config["inbounds"] = (*parsed)["inbounds"];
    } else {
      config = std::move(*parsed);
    }
  } else {
    // A redeploy never rebuilds or drops what the server already serves.
    config = snap->config;
  }
  shWriteMetadata(config, rec);
  // Shut-down is looked at before the apply, never during it: a begun apply
  // leaves the server a whole configuration.
  if (stop_.stopped()) return failed(Error(kInterrupted));
  if (auto st = applySelfHostedSnapshot(client, config, snap->hash, false); !st) return failed(st.error());
  SelfHostedSnapshot applied = *snap;
  applied.state = "active";
  applied.config = std::move(config);
  auto reconciled = applied.restore(rec);
  if (!reconciled) return failed(reconciled.error());
  rec = std::move(*reconciled);
  if (auto now = store.GetSelfHostedServer(id)) rec.deployLog = now->deployLog;
  // The run is not over until the ports are open: a page polling the log
  // stops at the first other status, and a restart from here on must find
  // the run cut off, not a server that looks deployed.
  rec.status = std::string(kSelfHostedDeploying);
  if (auto st = saveRemote(rec); !st) return failed(st.error());

  logLine("[5/5] 放行服务端口");
  if (auto st = openSelfHostedPorts(client, rec, &stop_); !st) {
    // Xray runs with the new configuration already: the server is not
    // "failed", but its ports may still be closed until the owner opens
    // them or deploys again.
    const std::string text = stop_.stopped() ? std::string(kInterrupted) : st.error().message();
    appendDeployLog(id, "失败: " + text, false);
    store.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) {
      s.status = std::string(kSelfHostedUnverified);
      s.lastError = text;
    });
    // The status stays in memory whatever the disk says: a deploy that
    // ended must not look as if it still ran.
    if (auto saved = store.Save(); !saved) KLOG("[自建节点 #%d] ⚠ 保存部署状态失败: %v", id, saved.error());
    return;
  }
  const Time now = Time::now(clock);
  store.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) {
    s.status = std::string(kSelfHostedReady);
    s.lastError.clear();
    s.lastCheckAt = now;
    s.deployedAt = now;
  });
  appendDeployLog(id, "部署完成，Xray 节点已就绪", true);
}

}  // namespace korb
