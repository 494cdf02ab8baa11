// The server test: who the server is, what it runs, and the record brought
// in line with what its configuration holds. It only reads the server.
#include "self_hosted/self_hosted_probe.h"

#include "base/strings.h"
#include "base/text_fields.h"
#include "core/system/logger.h"
#include "self_hosted/self_hosted_remote.h"
#include "self_hosted/self_hosted_servers.h"
#include "self_hosted/self_hosted_status.h"
#include "self_hosted/self_hosted_view.h"
#include "self_hosted/ssh_transport.h"

namespace korb {

namespace {

// Each label starts with a line feed, so a command that prints nothing cannot run into the next
// label; the blank lines this leaves hold no "=" and are skipped. The final "|| true" matters
// because systemctl is-active exits non-zero for a stopped service, which would otherwise count as
// a failed command.
constexpr const char* kProbe =
    "printf 'uid='; id -u; printf '\\nhostname='; hostname; printf '\\nxray='; command -v xray 2>/dev/null || true; "
    "printf '\\nactive='; systemctl is-active xray 2>/dev/null || true";

}  // namespace

std::map<std::string, std::string> parseSelfHostedKeyValues(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, [&](std::string_view line) {
    line = trimSpace(line);
    // Splits at the first "=", so "a=b=c" gives the key "a" and the value "b=c".
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      out[std::string(line.substr(0, eq))] = std::string(trimSpace(line.substr(eq + 1)));
    return true;
  });
  return out;
}

// Runs the probe command and then the configuration read over one SSH connection, saves the
// restored record, and builds the answer from it. Each failure on the way ends the test.
SelfHostedAnswer SelfHostedServers::test(std::optional<int32_t> id, const StopSignal* cancel) {
  if (!id || *id <= 0) return selfHostedError(400, "无效的服务器 ID");
  Store& store = *opts_.store;
  auto held = hold(*id, "服务器正在部署中");
  if (!held) return held.error();
  // A reference into held: the configuration read below updates this record in place, and
  // saveRemote then stores it.
  std::optional<SelfHostedServer>& server = held->record;
  SelfHostedWork work(stop_, cancel);

  // The probe's failure is the answer; a failed write of it is logged. A
  // test cut short found nothing wrong with the server: the record keeps
  // what the last finished test saw.
  auto failWith = [&](std::string text, bool checked, bool unverified) {
    if (work.cancelled()) return work.refused(400, text);
    auto saved = store.update([&](StoreEdit& e) -> Status {
      e.UpdateSelfHostedServer(*id, [&](SelfHostedServer& s) {
        // SSH failures pass checked, which stamps the time and leaves the status alone; a failed
        // configuration read passes unverified, which changes the status and leaves the time.
        if (checked) s.lastCheckAt = Time::now(opts_.env->clock());
        if (unverified) s.status = std::string(kSelfHostedUnverified);
        s.lastError = text;
      });
      return {};
    });
    if (!saved) KLOG("[自建节点 #%d] ⚠ 保存检测结果失败: %v", *id, saved.error());
    return selfHostedError(400, text);
  };
  SelfHostedSSHDial d = connect(*server, work.signal());
  if (!d.client) return failWith("SSH 连接失败: " + d.error.value_or(Error()).message(), true, false);
  auto probe = runSelfHostedSSHCommand(
      *d.client, RemoteCommand{.script = kProbe, .timeout = std::chrono::seconds(20), .cancel = work.signal()});
  if (probe.error) return failWith("SSH 检测失败: " + probe.error->message(), true, false);
  const auto values = parseSelfHostedKeyValues(probe.output);
  auto snap = readSelfHostedSnapshot(*d.client, *server, work.signal());
  if (!snap) return failWith(snap.error().message(), false, true);
  if (auto st = saveRemote(*server); !st) return selfHostedError(500, "保存失败: " + st.error().message());
  // Answers from the stored record when it can be read back, else from the one in memory, so a
  // failed re-read does not fail the test.
  auto saved = store.GetSelfHostedServer(*id);
  const SelfHostedServer& view = saved ? *saved : *server;
  const int links = static_cast<int>(view.links.size());
  std::string message;
  if (snap->state == "active") {
    message = strf("已识别部署，读取到 %d 个链接", links);
  } else if (snap->state == "missing") {
    message = "SSH 检测通过，未发现部署";
  } else {
    message = "已读取配置，服务未运行或配置无效";
  }
  // A key the probe did not print gives an empty text, so a missing uid reads as not root.
  auto value = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  nlohmann::ordered_json body;
  body["message"] = message;
  body["hostname"] = value("hostname");
  body["root"] = value("uid") == "0";
  // Both flags follow the snapshot's state, not the probe's "xray" and "active" lines; a
  // deployment that is present but stopped gives true and false.
  body["xray_exists"] = snap->state != "missing";
  body["xray_active"] = snap->state == "active";
  body["fingerprint"] = d.fingerprint;
  body["link_count"] = links;
  body["server"] = newSelfHostedServerResponse(view);
  return {200, std::move(body)};
}

}  // namespace korb
