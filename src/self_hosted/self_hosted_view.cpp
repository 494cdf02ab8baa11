/*
 * Turns stored server records into the JSON the web API answers with. The list answer calls the
 * server view for each record, which in turn calls the link view for each of its links, and the
 * protocol rows are added once beside them. Nothing is cached or written back. ordered_json keeps
 * insertion order, so the order of the assignments is the order of the keys in the answer.
 */
#include "self_hosted/self_hosted_view.h"

#include "base/time_text.h"
#include "self_hosted/self_hosted_links.h"
#include "self_hosted/self_hosted_protocols.h"
#include "self_hosted/self_hosted_record.h"

namespace korb {

namespace {

using nlohmann::ordered_json;

// An unset time gives JSON null, so the key stays present instead of vanishing or showing a zero
// date.
ordered_json timeValue(const std::optional<Time>& t) { return t ? ordered_json(formatRFC3339(*t)) : ordered_json(); }

}  // namespace

ordered_json newSelfHostedLinkResponse(const SelfHostedServer& s, const SelfHostedLink& l) {
  // Built once, because two fields depend on it: an empty text is also what sets
  // share_unavailable.
  const std::string link = buildSelfHostedLink(s, l);
  ordered_json v;
  v["egress_device_id"] = l.egressDeviceId;
  v["egress_device_name"] = l.egressDeviceName;
  v["enabled"] = !l.disabled;
  v["link"] = link;
  v["share_unavailable"] = link.empty();
  v["port"] = selfHostedLinkPort(s, l);
  v["id"] = l.id;
  v["name"] = l.name;
  v["protocol"] = l.protocol;
  v["node_id"] = l.nodeId;
  v["created_at"] = formatRFC3339(l.createdAt);
  return v;
}

ordered_json newSelfHostedServerResponse(const SelfHostedServer& s) {
  ordered_json links = ordered_json::array();
  for (const auto& l : s.links) links.push_back(newSelfHostedLinkResponse(s, l));
  ordered_json v;
  v["remote_detected"] = s.remoteDetected;
  v["unsupported_inbounds"] = s.unsupportedInbounds;
  v["tls_source"] = s.tlsSource;
  v["tls_cert_file_name"] = s.tlsCertFileName;
  v["tls_key_file_name"] = s.tlsKeyFileName;
  v["has_tls_certificate"] = !s.tlsCertPem.empty();
  v["has_tls_key"] = !s.tlsKeyPem.empty();
  v["tls_mode"] = selfHostedTLSMode(s);
  v["tls_email"] = s.tlsEmail;
  v["tls_name"] = s.tlsName;
  v["tls_cert_file"] = s.tlsCertFile;
  v["tls_key_file"] = s.tlsKeyFile;
  v["id"] = s.id;
  v["name"] = s.name;
  v["host"] = s.host;
  v["ssh_user"] = s.sshUser;
  v["ssh_port"] = s.sshPort;
  v["xray_port"] = s.xrayPort;
  v["country"] = s.country;
  v["sni"] = s.sni;
  v["status"] = s.status;
  v["host_key_fingerprint"] = s.hostKeyFingerprint;
  v["has_password"] = !s.sshPassword.empty();
  v["ssh_auth_method"] = selfHostedAuthMethod(s.sshAuthMethod);
  v["has_private_key"] = !s.sshPrivateKey.empty();
  v["has_key_passphrase"] = !s.sshKeyPassphrase.empty();
  // Counts disabled links too, and so matches the length of the links array.
  v["link_count"] = s.links.size();
  v["links"] = std::move(links);
  v["last_error"] = s.lastError;
  v["last_check_at"] = timeValue(s.lastCheckAt);
  v["deployed_at"] = timeValue(s.deployedAt);
  v["created_at"] = formatRFC3339(s.createdAt);
  v["updated_at"] = formatRFC3339(s.updatedAt);
  return v;
}

ordered_json selfHostedProtocolsResponse() {
  ordered_json rows = ordered_json::array();
  for (const auto& p : selfHostedProtocols()) {
    // Each inner pair starts with a string, so nlohmann reads the braces as an object, not as an
    // array of arrays.
    rows.push_back(ordered_json{{"id", p.id}, {"label", p.label}, {"tls", p.tls}, {"udp", p.udp}});
  }
  return rows;
}

ordered_json selfHostedServersResponse(const std::vector<SelfHostedServer>& servers) {
  ordered_json list = ordered_json::array();
  for (const auto& s : servers) list.push_back(newSelfHostedServerResponse(s));
  return ordered_json{{"servers", std::move(list)}, {"protocols", selfHostedProtocolsResponse()}};
}

}  // namespace korb
