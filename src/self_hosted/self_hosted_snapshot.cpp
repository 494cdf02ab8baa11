/*
 * Turns the text report of a remote read into a snapshot, reading its lines by fixed position:
 * marker, state, hash, configuration in base64, TLS mode, fingerprint, certificate name in base64,
 * end marker. The report of a missing configuration needs only the first two.
 */
#include "self_hosted/self_hosted_snapshot.h"

#include <vector>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "self_hosted/self_hosted_inbounds.h"

namespace korb {

namespace {

constexpr const char* kIncomplete = "无法完整读取远端部署配置，请重新检测连接";

}  // namespace

Result<SelfHostedSnapshot> parseSelfHostedSnapshot(std::string_view report) {
  const std::vector<std::string_view> lines = splitOn(report, '\n');
  if (lines.size() < 2 || lines[0] != "KORB_REMOTE_V1") return fail(kIncomplete);
  SelfHostedSnapshot snap;
  if (lines[1] == "missing") {
    snap.state = "missing";
    snap.hash = "missing";
    return snap;
  }
  // The end marker in its place shows that the report was not cut short; lines after it are
  // ignored.
  if (lines.size() < 8 || lines[7] != "KORB_REMOTE_END") return fail(kIncomplete);
  if (lines[1] != "active" && lines[1] != "inactive" && lines[1] != "invalid") return fail(kIncomplete);
  // Checked before decoding: base64 of the largest file fits in this.
  if (lines[3].size() > (kSelfHostedConfigMaxBytes + 2) / 3 * 4) return fail(kIncomplete);
  auto file = base64DecodeStrict(lines[3]);
  if (!file || file->size() > kSelfHostedConfigMaxBytes) return fail(kIncomplete);
  // The hash covers the file's raw bytes, so it is compared before parsing and before an empty
  // "inbounds" is filled in.
  if (shHash(*file) != lines[2]) return fail(kIncomplete);
  auto config = jsonf::parse(*file);
  file->clear();
  file->shrink_to_fit();
  if (!config || !config->is_object()) return fail(kIncomplete);
  // The upstream installer leaves "{}" in a new configuration directory:
  // a file without inbounds serves nothing, which every flow can build on.
  if (auto in = config->find("inbounds"); in == config->end() || in->is_null()) {
    (*config)["inbounds"] = nlohmann::json::array();
  } else if (!in->is_array()) {
    return fail(kIncomplete);
  }
  auto name = base64DecodeStrict(lines[6]);
  if (!name) return fail(kIncomplete);
  snap.state = std::string(lines[1]);
  snap.hash = std::string(lines[2]);
  snap.config = std::move(*config);
  snap.tlsMode = std::string(lines[4]);
  snap.tlsFingerprint = std::string(lines[5]);
  snap.tlsName = std::move(*name);
  return snap;
}

}  // namespace korb
