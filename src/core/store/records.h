// The records of data.json. Each is a plain struct whose keys are listed once,
// in record_fields.h; to_json writes them in the file's order and fromJson
// reads them back the way the file has always been read: a key that is
// missing (or null for a single value) keeps the field, unknown keys are
// ignored, and a value of the wrong type rejects the whole document. Integers
// are 32-bit unless the field says otherwise.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"

namespace korb {

// A list of the file that keeps apart "never set" (null in the file, or a
// list nobody filled yet) and "set but empty" ([]): the file writes the two
// differently and a load followed by a save keeps what was read. A list that
// holds elements is always set.
template <class T>
class NullableList : public std::vector<T> {
 public:
  NullableList() = default;
  NullableList(std::initializer_list<T> init) : std::vector<T>(init), set_(true) {}
  NullableList(std::vector<T> v) : std::vector<T>(std::move(v)), set_(true) {}  // NOLINT: implicit on purpose

  bool isNull() const { return !set_ && this->empty(); }
  // An empty list that is written as [].
  void markSet() { set_ = true; }
  // Back to "never set": cleared and written as null.
  void setNull() {
    this->clear();
    set_ = false;
  }

 private:
  bool set_ = false;
};

struct DeviceReportSchedule {
  int64_t nextAtMs = 0;  // Unix milliseconds; 0 when never scheduled
  int32_t failures = 0;
  bool operator==(const DeviceReportSchedule&) const = default;
};

struct FreeSubscription {
  uint32_t id = 0;
  std::string name;
  std::string url;
  bool operator==(const FreeSubscription&) const = default;
};

struct FreeSubscriptionImport {
  uint32_t subscriptionId = 0;
  std::string platform;
  std::string installId;
  std::string eventId;
  int32_t nodeCount = 0;
  bool operator==(const FreeSubscriptionImport&) const = default;
};

struct ProxyNode {
  int32_t id = 0;
  std::string name;
  std::string protocol;
  std::string link;
  std::string country;
  std::string countryOverride;
  std::string outboundTag;
  std::string testResult;
  std::string testIp;
  int32_t pingLatency = 0;
  int32_t testLatency = 0;
  bool enabled = false;
  bool isDefault = false;
  int32_t chainProxyId = 0;
  Time createdAt;
  int64_t monthUpload = 0;
  int64_t monthDownload = 0;
  int64_t totalUpload = 0;
  int64_t totalDownload = 0;
  std::string trafficMonth;  // "YYYY-MM", local time
  std::string nodeType;      // "user", or "sub_source" for runtime nodes of a subscription
  bool operator==(const ProxyNode&) const = default;
};

struct DeviceGroupMember {
  std::string ip;
  std::string mac;
  std::string deviceName;
  bool operator==(const DeviceGroupMember&) const = default;
};

struct DeviceGroup {
  int32_t id = 0;
  std::string name;
  std::string outboundTag;
  int32_t nodeGroupId = 0;
  int32_t subSourceId = 0;
  int32_t policyId = 0;  // >0 built-in, <0 custom policy -id, 0 the global policy
  bool enabled = false;
  bool allDevices = false;
  NullableList<DeviceGroupMember> members;
  bool operator==(const DeviceGroup&) const = default;
};

struct NodeGroup {
  int32_t id = 0;
  std::string name;
  std::string strategy;  // "random", "roundRobin", "leastLoad", "fallback"
  NullableList<int32_t> nodeIds;
  bool enabled = false;
  Time createdAt;
  // The engine tag of the group: "group-" and the ID.
  std::string BalancerTag() const;
  bool operator==(const NodeGroup&) const = default;
};

struct PolicyRule {
  int32_t id = 0;
  int32_t policyId = 0;
  std::string ruleType;
  std::string matchValue;
  std::string action;
  std::string dnsMode;
  std::string network;
  std::string port;
  int32_t sortOrder = 0;
  bool operator==(const PolicyRule&) const = default;
};

struct Policy {
  int32_t id = 0;
  std::string name;
  std::string description;
  int32_t priority = 0;
  bool isDefault = false;
  int32_t status = 0;
  NullableList<PolicyRule> rules;
  bool operator==(const Policy&) const = default;
};

struct CustomRule {
  std::string ruleType;
  std::string matchValue;
  std::string action;
  std::string dnsMode;
  std::string network;
  std::string port;
  int32_t sortOrder = 0;
  bool operator==(const CustomRule&) const = default;
};

struct CustomPolicy {
  int32_t id = 0;
  std::string name;
  std::string description;
  NullableList<CustomRule> rules;
  Time createdAt;
  bool operator==(const CustomPolicy&) const = default;
};

struct MobileAccess {
  bool enabled = false;
  std::string username;
  std::string passwordHash;
  Time createdAt;
  bool operator==(const MobileAccess&) const = default;
};

struct HttpProxy {
  bool enabled = false;
  std::string listenAddr;
  int32_t port = 0;
  std::string outboundTag;
  int32_t nodeGroupId = 0;
  int32_t policyId = 0;
  bool operator==(const HttpProxy&) const = default;
};

struct SubNode {
  std::string name;
  std::string protocol;
  std::string link;
  std::string country;
  bool testOk = false;
  std::string testResult;
  std::string testIp;
  bool pingOk = false;
  int32_t pingLatency = 0;
  int32_t connectLatency = 0;
  int32_t latency = 0;
  bool added = false;
  bool operator==(const SubNode&) const = default;
};

struct SubSource {
  int32_t id = 0;
  std::string name;
  std::string url;
  NullableList<SubNode> nodes;
  int32_t refreshIntervalMinutes = 0;
  Time updatedAt;
  Time lastAttemptAt;
  std::string lastError;
  bool operator==(const SubSource&) const = default;
};

// Its keys are camel-case in the file: the same record lives in the server's
// own configuration.
struct SelfHostedNetworkShare {
  std::string deviceId;
  std::string deviceName;
  std::string uuid;
  int32_t probePort = 0;
  int32_t port = 0;
  std::string publicKey;
  std::string shortId;
  std::string sni;
  bool operator==(const SelfHostedNetworkShare&) const = default;
};

struct SelfHostedLink {
  std::string egressDeviceId;
  std::string egressDeviceName;
  bool disabled = false;
  std::string remoteId;
  std::string inboundTag;
  std::string username;
  std::string clientAddress;
  std::map<std::string, std::string> connection;
  bool shareUnavailable = false;
  int32_t port = 0;
  std::string clientPrivateKey;
  std::string clientPublicKey;
  int32_t id = 0;
  std::string name;
  std::string protocol;
  std::string uuid;
  int32_t nodeId = 0;
  Time createdAt;
  bool operator==(const SelfHostedLink&) const = default;
};

// The camouflage server name a self-hosted server's REALITY inbound gets when
// none is given; loads repair an empty `sni` with it.
inline constexpr const char* kDefaultRealitySNI = "www.microsoft.com";

struct SelfHostedServer {
  std::vector<SelfHostedNetworkShare> networkShares;
  bool remoteDetected = false;
  int32_t unsupportedInbounds = 0;
  std::vector<int32_t> reservedPorts;
  std::string tlsSource;
  std::string tlsCertPem;
  std::string tlsKeyPem;
  std::string tlsCertFileName;
  std::string tlsKeyFileName;
  std::string tlsMode;
  std::string tlsEmail;
  std::string tlsFingerprint;
  std::string tlsName;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  int32_t id = 0;
  std::string name;
  std::string host;
  std::string sshUser;
  std::string sshPassword;
  std::string sshAuthMethod;
  std::string sshPrivateKey;
  std::string sshKeyPassphrase;
  int32_t sshPort = 0;
  int32_t xrayPort = 0;
  std::string country;
  std::string sni;
  std::string status;
  std::string hostKeyFingerprint;
  std::string realityPrivateKey;
  std::string realityPublicKey;
  std::string shortId;
  std::string deployLog;
  std::string lastError;
  std::optional<Time> lastCheckAt;  // null when never checked
  std::optional<Time> deployedAt;   // null when never deployed
  Time createdAt;
  Time updatedAt;
  int32_t nextLinkId = 0;
  NullableList<SelfHostedLink> links;
  bool operator==(const SelfHostedServer&) const = default;
};

// The whole data file.
struct StoreData {
  std::string activityInstallId;
  DeviceReportSchedule deviceReportSchedule;
  std::vector<FreeSubscription> freeSubscriptions;
  std::vector<FreeSubscriptionImport> freeSubscriptionImports;
  std::string deviceToken;
  int32_t activePolicyId = 0;
  NullableList<ProxyNode> nodes;
  NullableList<DeviceGroup> groups;
  NullableList<NodeGroup> nodeGroups;
  int32_t nextNodeId = 0;
  int32_t nextGroupId = 0;
  int32_t nextNodeGroupId = 0;
  MobileAccess mobileAccess;
  HttpProxy httpProxy;
  NullableList<SubSource> subSources;
  int32_t nextSubSourceId = 0;
  NullableList<SelfHostedServer> selfHostedServers;
  int32_t nextSelfHostedId = 0;
  NullableList<Policy> platformPolicies;
  // Policy ID to policy; written with the keys in ascending order of their
  // text ("1", "12", "2").
  std::map<int32_t, Policy> cachedPolicies;
  NullableList<CustomPolicy> customPolicies;
  int32_t nextCustomPolicyId = 0;
  bool useCustomPolicy = false;
  int32_t activeCustomPolicyId = 0;
  bool operator==(const StoreData&) const = default;
};

// Every record kind that data.json holds, for the declarations below and
// their definitions.
#define KORB_RECORD_KINDS(X) \
  X(DeviceReportSchedule)    \
  X(FreeSubscription)        \
  X(FreeSubscriptionImport)  \
  X(ProxyNode)               \
  X(DeviceGroupMember)       \
  X(DeviceGroup)             \
  X(NodeGroup)               \
  X(PolicyRule)              \
  X(Policy)                  \
  X(CustomRule)              \
  X(CustomPolicy)            \
  X(MobileAccess)            \
  X(HttpProxy)               \
  X(SubNode)                 \
  X(SubSource)               \
  X(SelfHostedNetworkShare)  \
  X(SelfHostedLink)          \
  X(SelfHostedServer)        \
  X(StoreData)

// Each record as a JSON value for answers (keys in the file's order, "if
// set" keys left out when empty), and read from a parsed document the way a
// load reads it; `where` names the field in type errors.
#define KORB_RECORD_JSON(T)                            \
  void to_json(nlohmann::ordered_json& j, const T& v); \
  Status fromJson(const nlohmann::json& j, T& out, std::string_view where = #T);
KORB_RECORD_KINDS(KORB_RECORD_JSON)
#undef KORB_RECORD_JSON

// The data file's text: two-space indent, no newline at the end, invalid
// UTF-8 inside a text written as U+FFFD so that encoding never fails.
// expectedSize reserves room for the text (a large one grown by doubling
// holds one and a half times its size for a moment).
std::string encodeStoreData(const StoreData& data, size_t expectedSize = 0);

// A list of records as the compact JSON text of a web API answer, the same
// bytes as the answer writer gives for their JSON values ("<", ">" and "&"
// in texts escaped), written without building those values: a long list
// costs its text and no more. The text goes after before.
std::string encodeAnswerList(const std::vector<ProxyNode>& records, std::string before = {});
std::string encodeAnswerList(const std::vector<DeviceGroup>& records, std::string before = {});
std::string encodeAnswerList(const std::vector<SubSource>& records, std::string before = {});

// Decodes a whole data file over `inout`, the way a load applies it: keys in
// the file replace the values (lists replaced whole, null lists become
// unset), cached policies are added to those already held, keys absent keep
// what `inout` had. On error `inout` may be half-changed: decode into a copy.
Status decodeStoreData(std::string_view text, StoreData& inout);

}  // namespace korb
