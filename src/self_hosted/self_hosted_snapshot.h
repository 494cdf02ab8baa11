// What one read of a self-hosted server reported: the state of its Xray, the
// configuration file with its SHA-256 (the version an apply must still find
// there), and the certificate the server publishes. The report is parsed
// here; restore turns it into a server record.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// The largest configuration file read or written.
inline constexpr size_t kSelfHostedConfigMaxBytes = 2097152;

// The most accounts of one server that become links, and the most entries
// of its management record that are read. Each link costs about a kilobyte
// in memory and in data.json, and is listed in every answer about the
// server; a server this router manages holds a few dozen. The accounts of
// links the router has stored always become links again; those new to it
// fill what is left, in file order, and the rest are counted as unsupported.
inline constexpr size_t kSelfHostedMaxAccounts = 1000;

struct SelfHostedSnapshot {
  // "missing" (no configuration file), "active" (Xray runs and the file
  // passes its test), "inactive" (the file passes, Xray does not run),
  // "invalid" (the file fails the test).
  std::string state;
  // SHA-256 of the file as 64 lower-case hex digits, or "missing".
  std::string hash;
  // The parsed file, an object with an "inbounds" array (an empty one when
  // the file has none); null when missing.
  nlohmann::json config;
  std::string tlsMode;         // "selfsigned", "acme", "existing" or empty
  std::string tlsName;         // first DNS or IP name of the current certificate
  std::string tlsFingerprint;  // SHA-256 of the current certificate, hex

  // The stored record brought in line with what the server holds (pure: the
  // store, the nodes and the server are not touched). Fails only with
  // "远端管理信息版本不支持，请升级客户端" for a management record it cannot
  // read; the caller then keeps its record.
  Result<SelfHostedServer> restore(const SelfHostedServer& stored) const;
};

// The index in "inbounds" of the inbound whose REALITY keys a record takes
// (restore takes them from the first VLESS-REALITY inbound with a private
// key; the server's X25519 key is also its WireGuard key), or -1 when there
// is none. An edit that removes accounts keeps this inbound even when its
// last account goes, as a fresh deploy has it with no accounts: dropping it
// would clear the record's keys, give the next VLESS account new ones, and
// let a later share's entry inbound take over the record's Xray port.
long selfHostedKeyInbound(const nlohmann::json& config);

// The read script's standard output as a snapshot. Every fault (markers,
// state, base64, size, hash, JSON, "inbounds" that is not a list) fails with
// "无法完整读取远端部署配置，请重新检测连接".
Result<SelfHostedSnapshot> parseSelfHostedSnapshot(std::string_view report);

}  // namespace korb
