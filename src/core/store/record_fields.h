// The keys of every record of data.json, listed once: reading, writing the
// file and building JSON values all walk these tables. Each table lists the
// keys in the order the file writes them; `ifSet` marks a key left out when
// its value is empty text, zero, false or an empty list or map, every other
// key is always written. How a value is read and written follows from its
// type: Time is RFC 3339 text, optional<Time> may be null, a NullableList
// keeps null apart from [], and the integer widths are those of the fields.
//
// A visitor is called as v(key, field) or v(key, field, ifSet); the record is
// const for writers and mutable for the reader.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "core/store/records.h"

namespace korb::recordfields {

enum class Written { always, ifSet };
inline constexpr Written ifSet = Written::ifSet;

// The record's type as type errors name it ("store.ProxyNode"); empty for
// anything that is not a record.
template <class T>
inline constexpr std::string_view kTypeName{};

template <class T>
concept Record = !kTypeName<T>.empty();

#define KORB_FIELDS(T, typeName)                            \
  template <>                                               \
  inline constexpr std::string_view kTypeName<T>{typeName}; \
  template <class V, class R>                               \
  requires std::same_as<std::remove_const_t<R>, T>          \
  void fields(V& v, R& r)

KORB_FIELDS(DeviceReportSchedule, "store.deviceReportSchedule") {
  v("next_at_ms", r.nextAtMs);
  v("failures", r.failures);
}

KORB_FIELDS(FreeSubscription, "store.FreeSubscription") {
  v("id", r.id);
  v("name", r.name);
  v("url", r.url);
}

KORB_FIELDS(FreeSubscriptionImport, "store.FreeSubscriptionImport") {
  v("subscription_id", r.subscriptionId);
  v("platform", r.platform);
  v("install_id", r.installId);
  v("event_id", r.eventId);
  v("node_count", r.nodeCount);
}

KORB_FIELDS(ProxyNode, "store.ProxyNode") {
  v("id", r.id);
  v("name", r.name);
  v("protocol", r.protocol);
  v("link", r.link);
  v("country", r.country);
  v("country_override", r.countryOverride, ifSet);
  v("outbound_tag", r.outboundTag);
  v("test_result", r.testResult);
  v("test_ip", r.testIp);
  v("ping_latency", r.pingLatency);
  v("test_latency", r.testLatency);
  v("enabled", r.enabled);
  v("is_default", r.isDefault);
  v("chain_proxy_id", r.chainProxyId);
  v("created_at", r.createdAt);
  v("month_upload", r.monthUpload);
  v("month_download", r.monthDownload);
  v("total_upload", r.totalUpload);
  v("total_download", r.totalDownload);
  v("traffic_month", r.trafficMonth);
  v("node_type", r.nodeType);
}

KORB_FIELDS(DeviceGroupMember, "store.DeviceGroupMember") {
  v("ip", r.ip);
  v("mac", r.mac);
  v("device_name", r.deviceName);
}

KORB_FIELDS(DeviceGroup, "store.DeviceGroup") {
  v("id", r.id);
  v("name", r.name);
  v("outbound_tag", r.outboundTag);
  v("node_group_id", r.nodeGroupId);
  v("sub_source_id", r.subSourceId);
  v("policy_id", r.policyId);
  v("enabled", r.enabled);
  v("all_devices", r.allDevices);
  v("members", r.members);
}

KORB_FIELDS(NodeGroup, "store.NodeGroup") {
  v("id", r.id);
  v("name", r.name);
  v("strategy", r.strategy);
  v("node_ids", r.nodeIds);
  v("enabled", r.enabled);
  v("created_at", r.createdAt);
}

KORB_FIELDS(PolicyRule, "store.PolicyRule") {
  v("id", r.id);
  v("policy_id", r.policyId);
  v("rule_type", r.ruleType);
  v("match_value", r.matchValue);
  v("action", r.action);
  v("dns_mode", r.dnsMode);
  v("network", r.network);
  v("port", r.port);
  v("sort_order", r.sortOrder);
}

KORB_FIELDS(Policy, "store.Policy") {
  v("id", r.id);
  v("name", r.name);
  v("description", r.description);
  v("priority", r.priority);
  v("is_default", r.isDefault);
  v("status", r.status);
  v("rules", r.rules);
}

KORB_FIELDS(CustomRule, "store.CustomRule") {
  v("rule_type", r.ruleType);
  v("match_value", r.matchValue);
  v("action", r.action);
  v("dns_mode", r.dnsMode);
  v("network", r.network);
  v("port", r.port);
  v("sort_order", r.sortOrder);
}

KORB_FIELDS(CustomPolicy, "store.CustomPolicy") {
  v("id", r.id);
  v("name", r.name);
  v("description", r.description);
  v("rules", r.rules);
  v("created_at", r.createdAt);
}

KORB_FIELDS(MobileAccess, "store.MobileAccess") {
  v("enabled", r.enabled);
  v("username", r.username);
  v("password_hash", r.passwordHash);
  v("created_at", r.createdAt);
}

KORB_FIELDS(HttpProxy, "store.HttpProxy") {
  v("enabled", r.enabled);
  v("listen_addr", r.listenAddr);
  v("port", r.port);
  v("outbound_tag", r.outboundTag);
  v("node_group_id", r.nodeGroupId);
  v("policy_id", r.policyId);
}

KORB_FIELDS(SubNode, "store.SubNode") {
  v("name", r.name);
  v("protocol", r.protocol);
  v("link", r.link);
  v("country", r.country, ifSet);
  v("test_ok", r.testOk);
  v("test_result", r.testResult, ifSet);
  v("test_ip", r.testIp);
  v("ping_ok", r.pingOk);
  v("ping_latency", r.pingLatency);
  v("connect_latency", r.connectLatency);
  v("latency", r.latency);
  v("added", r.added);
}

KORB_FIELDS(SubSource, "store.SubSource") {
  v("id", r.id);
  v("name", r.name);
  v("url", r.url);
  v("nodes", r.nodes);
  v("refresh_interval_minutes", r.refreshIntervalMinutes);
  v("updated_at", r.updatedAt);
  v("last_attempt_at", r.lastAttemptAt);
  v("last_error", r.lastError, ifSet);
}

KORB_FIELDS(SelfHostedNetworkShare, "store.SelfHostedNetworkShare") {
  v("deviceId", r.deviceId);
  v("deviceName", r.deviceName);
  v("uuid", r.uuid);
  v("probePort", r.probePort);
  v("port", r.port);
  v("publicKey", r.publicKey);
  v("shortId", r.shortId);
  v("sni", r.sni);
}

KORB_FIELDS(SelfHostedLink, "store.SelfHostedLink") {
  v("egress_device_id", r.egressDeviceId, ifSet);
  v("egress_device_name", r.egressDeviceName, ifSet);
  v("disabled", r.disabled, ifSet);
  v("remote_id", r.remoteId, ifSet);
  v("inbound_tag", r.inboundTag, ifSet);
  v("username", r.username, ifSet);
  v("client_address", r.clientAddress, ifSet);
  v("connection", r.connection, ifSet);  // keys in ascending order
  v("share_unavailable", r.shareUnavailable, ifSet);
  v("port", r.port, ifSet);
  v("client_private_key", r.clientPrivateKey, ifSet);
  v("client_public_key", r.clientPublicKey, ifSet);
  v("id", r.id);
  v("name", r.name);
  v("protocol", r.protocol);
  v("uuid", r.uuid);
  v("node_id", r.nodeId);
  v("created_at", r.createdAt);
}

KORB_FIELDS(SelfHostedServer, "store.SelfHostedServer") {
  v("network_shares", r.networkShares, ifSet);
  v("remote_detected", r.remoteDetected, ifSet);
  v("unsupported_inbounds", r.unsupportedInbounds, ifSet);
  v("reserved_ports", r.reservedPorts, ifSet);
  v("tls_source", r.tlsSource, ifSet);
  v("tls_cert_pem", r.tlsCertPem, ifSet);
  v("tls_key_pem", r.tlsKeyPem, ifSet);
  v("tls_cert_file_name", r.tlsCertFileName, ifSet);
  v("tls_key_file_name", r.tlsKeyFileName, ifSet);
  v("tls_mode", r.tlsMode, ifSet);
  v("tls_email", r.tlsEmail, ifSet);
  v("tls_fingerprint", r.tlsFingerprint, ifSet);
  v("tls_name", r.tlsName);
  v("tls_cert_file", r.tlsCertFile);
  v("tls_key_file", r.tlsKeyFile);
  v("id", r.id);
  v("name", r.name);
  v("host", r.host);
  v("ssh_user", r.sshUser);
  v("ssh_password", r.sshPassword);
  v("ssh_auth_method", r.sshAuthMethod, ifSet);
  v("ssh_private_key", r.sshPrivateKey, ifSet);
  v("ssh_key_passphrase", r.sshKeyPassphrase, ifSet);
  v("ssh_port", r.sshPort);
  v("xray_port", r.xrayPort);
  v("country", r.country);
  v("sni", r.sni);
  v("status", r.status);
  v("host_key_fingerprint", r.hostKeyFingerprint);
  v("reality_private_key", r.realityPrivateKey);
  v("reality_public_key", r.realityPublicKey);
  v("short_id", r.shortId);
  v("deploy_log", r.deployLog);
  v("last_error", r.lastError);
  v("last_check_at", r.lastCheckAt);
  v("deployed_at", r.deployedAt);
  v("created_at", r.createdAt);
  v("updated_at", r.updatedAt);
  v("next_link_id", r.nextLinkId);
  v("links", r.links);
}

KORB_FIELDS(StoreData, "store.StoreData") {
  v("activity_install_id", r.activityInstallId, ifSet);
  v("device_report_schedule", r.deviceReportSchedule);
  v("free_subscriptions", r.freeSubscriptions, ifSet);
  v("free_subscription_imports", r.freeSubscriptionImports, ifSet);
  v("device_token", r.deviceToken);
  v("active_policy_id", r.activePolicyId);
  v("nodes", r.nodes);
  v("groups", r.groups);
  v("node_groups", r.nodeGroups);
  v("next_node_id", r.nextNodeId);
  v("next_group_id", r.nextGroupId);
  v("next_node_group_id", r.nextNodeGroupId);
  v("mobile_access", r.mobileAccess);
  v("http_proxy", r.httpProxy);
  v("sub_sources", r.subSources);
  v("next_sub_source_id", r.nextSubSourceId);
  v("self_hosted_servers", r.selfHostedServers);
  v("next_self_hosted_id", r.nextSelfHostedId);
  v("platform_policies", r.platformPolicies);
  v("cached_policies", r.cachedPolicies);  // keys in ascending order of their text
  v("custom_policies", r.customPolicies);
  v("next_custom_policy_id", r.nextCustomPolicyId);
  v("use_custom_policy", r.useCustomPolicy);
  v("active_custom_policy_id", r.activeCustomPolicyId);
}
#undef KORB_FIELDS

// Copies every field the two kinds of record share (same key, same type):
// a conversion from one kind to another that cannot miss a field added to
// both later.
template <Record From, Record To>
void copySharedFields(const From& from, To& to) {
  auto target = [&from](std::string_view key, auto& dst, auto...) {
    using Field = std::remove_reference_t<decltype(dst)>;
    auto source = [&](std::string_view k, const auto& src, auto...) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(src)>, Field>) {
        if (k == key) dst = src;
      }
    };
    fields(source, from);
  };
  fields(target, to);
}

}  // namespace korb::recordfields
