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
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_tls_remote.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "self_hosted/ssh_output.h"
#include "self_hosted/ssh_transport.h"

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

// The detail of a deploy failure after the new configuration went live:
// Xray serves it, so the server is not "failed", only unchecked.
struct DeployXrayLive {};

bool hasInbounds(const json& config) {
  const json& in = jsonf::at(config, "inbounds");
  return in.is_array() && !in.empty();
}

bool emptyMember(const json& config, const char* key) {
  const json& v = jsonf::at(config, key);
  return v.is_null() || (v.is_array() && v.empty());
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

SelfHostedX25519 parseSelfHostedX25519(std::string_view output) {
  SelfHostedX25519 keys;
  forEachLine(output, [&](std::string_view line) {
    line = trimSpace(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string label = lowerASCII(trimSpace(line.substr(0, colon)));
    const std::string value(trimSpace(line.substr(colon + 1)));
    if (label.find("private") != std::string::npos) {
      keys.privateKey = value;
    } else if (label.find("public") != std::string::npos || label.starts_with("password")) {
      keys.publicKey = value;
    }
    return true;
  });
  return keys;
}

Result<json> selfHostedDeployConfig(const SelfHostedSnapshot& snap, const SelfHostedServer& rec, const Clock& clock) {
  // A redeploy never rebuilds or drops what the server already serves.
  if (snap.state != "missing" && hasInbounds(snap.config)) return snap.config;
  auto built = buildSelfHostedXrayConfig(rec, clock);
  if (!built) return fail(built.error());
  auto parsed = jsonf::parse(*built);
  if (!parsed) return fail(parsed.error());
  if (!snap.config.is_object()) return std::move(*parsed);
  json config = snap.config;
  config["inbounds"] = std::move((*parsed)["inbounds"]);
  // A file that served nothing (the installer's "{}") has no way out
  // either: the built inbounds need the outbound they name, and Xray its
  // log settings. What the file has of its own stays.
  for (const char* key : {"outbounds", "log"}) {
    if (emptyMember(config, key)) config[key] = std::move((*parsed)[key]);
  }
  return config;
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

struct SelfHostedServers::DeployRun {
  int32_t id = 0;
  SelfHostedServer rec;  // the run's copy, reconciled by every read
  SelfHostedSSHDial dial;
  SelfHostedSnapshot snap;
  // The log counts the steps this run takes: a server whose configuration
  // holds its keys skips the key step, and the labels must not jump over it.
  int step = 0;
  int steps = 5;

  std::string nextStep(std::string_view what) { return strf("[%d/%d] %s", ++step, steps, what); }
};

namespace {

bool hasRealityKeys(const SelfHostedServer& rec) {
  return !rec.realityPrivateKey.empty() && !rec.realityPublicKey.empty();
}

}  // namespace

void SelfHostedServers::appendDeployLog(int32_t id, std::string_view entry) {
  KLOG("[自建节点 #%d] %s", id, entry);
  const LocalFields t = localFields(opts_.env->clock().now());
  const std::string clock = strf("%02d:%02d:%02d", t.hour, t.minute, t.second);
  Store& store = *opts_.store;
  store.editUnsaved(Store::Unsaved::batched, [&](StoreEdit& e) {
    e.UpdateSelfHostedServer(id, [&](SelfHostedServer& s) {
      s.deployLog = appendSelfHostedDeployLine(std::move(s.deployLog), clock, entry);
    });
  });
  // The page polls the log from memory; the flash is written at most once
  // a second, and with the status the run ends with.
  std::lock_guard lk(logMu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastLogSave_ >= kLogSaveEvery) {
    lastLogSave_ = now;
    if (auto st = store.Save(); !st) KLOG("[自建节点 #%d] ⚠ 保存部署日志失败: %v", id, st.error());
  }
}

void SelfHostedServers::endDeploy(int32_t id, const std::function<void(SelfHostedServer&)>& change) {
  Store& store = *opts_.store;
  auto saved = store.update([&](StoreEdit& e) -> Status {
    e.UpdateSelfHostedServer(id, change);
    return {};
  });
  if (saved) return;
  KLOG("[自建节点 #%d] ⚠ 保存部署状态失败: %v", id, saved.error());
  store.editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) { e.UpdateSelfHostedServer(id, change); });
}

void SelfHostedServers::failDeploy(int32_t id, const Error& err) {
  const std::string text = stop_.stopped() ? std::string(kInterrupted) : err.message();
  const bool live = err.find<DeployXrayLive>() != nullptr;
  appendDeployLog(id, "失败: " + text);
  endDeploy(id, [&](SelfHostedServer& s) {
    s.status = std::string(live ? kSelfHostedUnverified : kSelfHostedFailed);
    s.lastError = text;
  });
}

SelfHostedAnswer SelfHostedServers::deploy(std::optional<int32_t> id) {
  if (!id || *id <= 0) return selfHostedError(400, "无效的服务器 ID");
  Store& store = *opts_.store;
  {
    auto held = hold(*id, "服务器正在部署中");
    if (!held) return held.error();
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
      store.editUnsaved(Store::Unsaved::keptOnFailure, [&](StoreEdit& e) {
        e.UpdateSelfHostedServer(*id, [&](SelfHostedServer& s) { s.lastError = text; });
      });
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
  // The task is no request: it waits for an operation still running on
  // the server, and then holds the lock to its end.
  auto mu = locks_.lockFor(id);
  std::lock_guard lk(*mu);
  auto found = opts_.store->GetSelfHostedServer(id);
  if (!found) return;
  DeployRun run{.id = id, .rec = std::move(*found)};
  // Each step writes its log entry (the key step only when it makes keys).
  // Shut-down is looked at between steps, never inside one: a begun apply
  // leaves the server a whole configuration.
  using Step = Status (SelfHostedServers::*)(DeployRun&);
  static constexpr Step kSteps[] = {
      &SelfHostedServers::deployConnect, &SelfHostedServers::deployPackages,      &SelfHostedServers::deployXray,
      &SelfHostedServers::deployKeys,    &SelfHostedServers::deployConfiguration, &SelfHostedServers::deployPorts,
  };
  for (Step step : kSteps) {
    Status st = stop_.stopped() ? Status(fail(kInterrupted)) : (this->*step)(run);
    if (!st) return failDeploy(id, st.error());
  }
  // The last entry is in the log before the status says the run ended: the
  // page stops polling at the status.
  appendDeployLog(id, "部署完成，Xray 节点已就绪");
  const Time now = Time::now(opts_.env->clock());
  endDeploy(id, [&](SelfHostedServer& s) {
    s.status = std::string(kSelfHostedReady);
    s.lastError.clear();
    s.lastCheckAt = now;
    s.deployedAt = now;
  });
}

Status SelfHostedServers::deployConnect(DeployRun& run) {
  appendDeployLog(run.id, "连接 SSH " + selfHostedSSHAddress(run.rec));
  run.dial = connect(run.rec);
  if (!run.dial.client) return fail(errorf("SSH 连接失败: %w", run.dial.error.value_or(Error("SSH 连接失败"))));
  auto pre =
      runSelfHostedSSHCommand(*run.dial.client, RemoteCommand{.script = kPrecheck, .timeout = 15s, .cancel = &stop_});
  if (pre.error || trimSpace(pre.output) != "0") {
    return fail("需要使用 systemd 的 Linux 服务器，且 SSH 账号必须具有 root 权限");
  }
  auto snap = readSelfHostedSnapshot(*run.dial.client, run.rec, &stop_);
  if (!snap) return fail(snap.error());
  run.snap = std::move(*snap);
  return {};
}

Status SelfHostedServers::deployPackages(DeployRun& run) {
  run.steps = hasRealityKeys(run.rec) ? 4 : 5;
  appendDeployLog(run.id, run.nextStep("安装系统依赖"));
  auto packages = runSelfHostedSSHCommand(
      *run.dial.client, RemoteCommand{.script = std::string(selfHostedScript(SelfHostedScript::DeployPackages)),
                                      .timeout = 360s,
                                      .cancel = &stop_});
  if (packages.error) return fail(strf("安装依赖失败: %s", selfHostedCommandError(packages.error, packages.output)));
  return {};
}

Status SelfHostedServers::deployXray(DeployRun& run) {
  appendDeployLog(run.id, run.nextStep("安装 Xray-core"));
  auto install = runSelfHostedSSHCommand(
      *run.dial.client, RemoteCommand{.script = std::string(selfHostedScript(SelfHostedScript::DeployInstall)),
                                      .args = {opts_.installer.url, opts_.installer.sha256},
                                      .timeout = 360s,
                                      .cancel = &stop_});
  if (install.error || install.output.find("Xray") == std::string::npos) {
    return fail(strf("Xray 安装失败: %s", selfHostedCommandError(install.error, install.output)));
  }
  appendDeployLog(run.id, trimSpace(install.output));
  // The installer makes the configuration directory, and a file in it.
  if (run.snap.state == "missing") {
    auto snap = readSelfHostedSnapshot(*run.dial.client, run.rec, &stop_);
    if (!snap) return fail(snap.error());
    run.snap = std::move(*snap);
  }
  return {};
}

Status SelfHostedServers::deployKeys(DeployRun& run) {
  SelfHostedServer& rec = run.rec;
  // Keys the server's configuration holds are kept.
  if (hasRealityKeys(rec)) return {};
  // Keys that were there at the start and are gone after the install: the
  // run takes one step more than it said.
  if (run.step + 3 > run.steps) run.steps = run.step + 3;
  appendDeployLog(run.id, run.nextStep("生成 Reality 密钥"));
  auto keys =
      runSelfHostedSSHCommand(*run.dial.client, RemoteCommand{.script = kKeyCommand, .timeout = 20s, .cancel = &stop_});
  if (keys.error) return fail(errorf("Reality 密钥生成失败: %w", *keys.error));
  const SelfHostedX25519 pair = parseSelfHostedX25519(keys.output);
  if (pair.privateKey.empty() || pair.publicKey.empty()) return fail("无法解析 Reality 密钥，请检查 Xray 版本");
  auto shortId = randomSelfHostedHex(8);
  if (!shortId) return fail(errorf("生成 Short ID 失败: %w", shortId.error()));
  rec.realityPrivateKey = pair.privateKey;
  rec.realityPublicKey = pair.publicKey;
  rec.shortId = *shortId;
  // The keys go on disk again with the reconciled record at the end.
  auto saved = opts_.store->update([&](StoreEdit& e) -> Status {
    e.UpdateSelfHostedServer(run.id, [&](SelfHostedServer& s) {
      s.realityPrivateKey = rec.realityPrivateKey;
      s.realityPublicKey = rec.realityPublicKey;
      s.shortId = rec.shortId;
    });
    return {};
  });
  if (!saved) KLOG("[自建节点 #%d] ⚠ 保存 Reality 密钥失败: %v", run.id, saved.error());
  return {};
}

Status SelfHostedServers::deployConfiguration(DeployRun& run) {
  SelfHostedServer& rec = run.rec;
  RemoteRunner& client = *run.dial.client;
  const Clock& clock = opts_.env->clock();
  appendDeployLog(run.id, run.nextStep("写入并校验 Xray 配置"));
  if (auto st = prepareSelfHostedTLS(client, rec, &stop_, clock); !st) return st;
  auto pinned = opts_.store->update([&](StoreEdit& e) -> Status {
    e.UpdateSelfHostedServer(run.id, [&](SelfHostedServer& s) { s.tlsFingerprint = rec.tlsFingerprint; });
    return {};
  });
  if (!pinned) return pinned;
  auto config = selfHostedDeployConfig(run.snap, rec, clock);
  if (!config) return fail(config.error());
  shWriteMetadata(*config, rec);
  if (stop_.stopped()) return fail(kInterrupted);
  std::unique_ptr<RemoteRunner> settled;
  Status st = applyRemote(rec, client, *config, run.snap.hash, false, &settled);
  // The ports step runs on the connection the settle made: the apply's is
  // cut.
  if (settled) run.dial.client = std::move(settled);
  if (!st) return st;
  SelfHostedSnapshot applied = run.snap;
  applied.state = "active";
  applied.config = std::move(*config);
  auto reconciled = applied.restore(rec);
  if (!reconciled) return fail(reconciled.error());
  rec = std::move(*reconciled);
  if (auto now = opts_.store->GetSelfHostedServer(run.id)) rec.deployLog = now->deployLog;
  // The run is not over until the ports are open: a page polling the log
  // stops at the first other status, and a restart from here on must find
  // the run cut off, not a server that looks deployed.
  rec.status = std::string(kSelfHostedDeploying);
  return saveRemote(rec);
}

Status SelfHostedServers::deployPorts(DeployRun& run) {
  appendDeployLog(run.id, run.nextStep("放行服务端口"));
  // Xray runs with the new configuration already: the server is not
  // "failed", but its ports may still be closed until the owner opens them
  // or deploys again.
  if (auto st = openSelfHostedPorts(*run.dial.client, run.rec, &stop_); !st) {
    return fail(Error(st.error().message()).withDetail(DeployXrayLive{}));
  }
  return {};
}

}  // namespace korb
