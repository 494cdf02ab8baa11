// The management record this system keeps inside a self-hosted server's Xray
// configuration, under the key "korb": per link what Xray's own account
// entries cannot hold (names, egress settings, client keys), the server's TLS
// settings, and (written by network sharing) the routers that lend their
// exit. Every router that manages the server reads and writes it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

struct SelfHostedRemoteLink {
  std::string egressDeviceId;
  std::string egressDeviceName;
  std::optional<bool> enabled;
  std::string name;
  std::string uuid;
  std::string protocol;
  int64_t port = 0;
  std::string remoteId;
  std::string inboundTag;
  std::string username;
  std::string clientAddress;
  std::string clientPrivateKey;
  std::string clientPublicKey;
  std::optional<std::map<std::string, std::string>> connection;
  bool shareUnavailable = false;
};

struct SelfHostedRemoteMetadata {
  std::vector<SelfHostedNetworkShare> networkShares;
  int64_t version = 0;
  std::map<std::string, std::string> tls;
  std::vector<SelfHostedRemoteLink> links;
};

// Only this version is read and written.
inline constexpr int64_t kSelfHostedMetadataVersion = 1;

// The entry of one link, with the defaults a reader on another router needs
// (port, remote id, user name, client address) filled in.
SelfHostedRemoteLink shMetadataLink(const SelfHostedServer& s, const SelfHostedLink& l);
nlohmann::json shMetadataLinkJSON(const SelfHostedRemoteLink& l);

// Writes "version", "tls" and "links" of the server into config["korb"],
// keeping every other member of an existing record ("networkShares" among
// them); a "korb" value that is no object is replaced.
void shWriteMetadata(nlohmann::json& config, const SelfHostedServer& s);

// The record as a reader takes it: a value that does not decode, or of
// another version, fails with "远端管理信息版本不支持，请升级客户端".
Result<SelfHostedRemoteMetadata> decodeSelfHostedRemoteMetadata(const nlohmann::json& value);

}  // namespace korb
