/*
 * Decides at load whether stored settings may take effect, then answers from memory what each
 * server's channel is doing. Loading reads the settings file, derives the device identity and
 * adopts the file only when both agree and no problem was noted on the way. Status reports and the
 * routing check combine those settings with the channel states that the owner writes through
 * nodes(). Nothing reaches the disk until save() is called.
 */
#include "network_sharing/sharing_state.h"

#include <cerrno>

#include "base/files.h"
#include "core/system/logger.h"
#include "core/system/system.h"
#include "network_sharing/sharing_identity.h"
#include "network_sharing/sharing_networks.h"

namespace korb {

namespace {

// The file as it stands: nothing when it is missing (or unreadable); an
// error when it holds something that is not the settings, which is kept
// aside before a later save can replace it.
std::optional<Result<NetworkSharingSettings>> readSettingsFile(const std::string& path) {
  sweepStaleTempFiles(path);
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto settings = decodeSharingSettings(*text);
  if (!settings) {
    if (auto aside = keepAside(path); aside) {
      KLOG("[网络共享] ⚠ 共享设置无法解析，已另存为 %s", *aside);
    }
  }
  // The caller sees three cases: nullopt for no file, an error for text that does not decode, and
  // a value for usable settings.
  return settings;
}

}  // namespace

SharingState SharingState::load(const SharingStartInputs& in) {
  SharingState st;
  st.deviceName_ = in.routerName.empty() ? getHostname() : in.routerName;
  st.path_ = in.dataDir + "/" + std::string(kSharingSettingsFile);
  const std::string source = sharingIdentitySource(in.mac, in.machineIdPath);

  auto file = readSettingsFile(st.path_);
  if (file && !*file) st.lastError_ = "共享设置读取失败，已停止共享";

  SharingDeviceID id = sharingDeviceID(source, in.dataDir);
  // This replaces a read error noted above. Either text leaves lastError_ filled, which is what
  // keeps the file's settings from being adopted below.
  if (id.saveFailed) st.lastError_ = "无法保存共享设备标识";

  // With a missing, undecodable or foreign file only the ID is set, and the other fields keep
  // their defaults, so sharing is off.
  st.settings_.deviceId = id.id;
  // Settings another identity wrote are not this router's to act on.
  if (file && *file && (*file)->deviceId == id.id && st.lastError_.empty()) st.settings_ = **file;

  // The list is checked only while LAN access is on. A bad one turns sharing off in memory; the
  // typed text and the server list stay as loaded.
  if (st.settings_.allowLan) {
    if (auto nets = parseSharingNetworks(st.settings_.lanNetworks); !nets) {
      st.settings_.enabled = false;
      st.lastError_ = nets.error().message();
    }
  }
  return st;
}

NetworkSharingStatus SharingState::status() const {
  NetworkSharingStatus out;
  out.settings = settings_;
  out.deviceName = deviceName_;
  out.interface = iface_;
  out.error = lastError_;
  // Walking the settings rather than nodes_ leaves out states still held for servers that are no
  // longer listed.
  for (int32_t id : settings_.servers) {
    auto it = nodes_.find(id);
    SharingNodeState node = it == nodes_.end() ? SharingNodeState{} : it->second;
    node.enabled = true;
    // Off wins over a stored "online", but the node's stored error text is still reported.
    if (!settings_.enabled) {
      node.state = "off";
    } else if (node.state.empty()) {
      node.state = "connecting";
    }
    out.nodes[id] = std::move(node);
  }
  return out;
}

// Stricter than status(): a server with no entry in nodes_ is reported as "connecting" there, but
// is unusable here.
bool SharingState::canUse(int32_t serverId, std::string_view deviceId, bool workerRunning) const {
  if (closed_ || !settings_.enabled || deviceId != settings_.deviceId || !workerRunning) return false;
  auto it = nodes_.find(serverId);
  return it != nodes_.end() && it->second.state == "online";
}

Status SharingState::save() const { return saveSharingSettings(path_, settings_); }

nlohmann::ordered_json networkSharingStatusJSON(const NetworkSharingStatus& st) {
  nlohmann::ordered_json v;
  v["device_id"] = st.settings.deviceId;
  v["enabled"] = st.settings.enabled;
  v["allow_lan"] = st.settings.allowLan;
  v["lan_networks"] = st.settings.lanNetworks;
  v["servers"] = st.settings.servers;
  v["device_name"] = st.deviceName;
  v["interface"] = st.interface;
  if (!st.error.empty()) v["error"] = st.error;
  nlohmann::ordered_json nodes = nlohmann::ordered_json::object();
  // Keys in the byte order of their decimal texts, as a JSON map is written.
  std::map<std::string, const SharingNodeState*> byText;
  // Servers 2 and 10 come out as "10", "2", because ordered_json keeps insertion order and the
  // integer map would give 2 first. The pointers stay valid because st outlives byText.
  for (const auto& [id, node] : st.nodes) byText[std::to_string(id)] = &node;
  for (const auto& [key, node] : byText) {
    nlohmann::ordered_json n{{"enabled", node->enabled}, {"state", node->state}};
    if (!node->error.empty()) n["error"] = node->error;
    nodes[key] = std::move(n);
  }
  v["nodes"] = std::move(nodes);
  return v;
}

}  // namespace korb
