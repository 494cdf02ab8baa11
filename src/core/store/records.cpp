#include "core/store/records.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "base/json_fields.h"

namespace korb {

std::string NodeGroup::BalancerTag() const { return "group-" + std::to_string(id); }

namespace {

using jsonf::Json;
using OJson = nlohmann::ordered_json;

// ---- writing ----------------------------------------------------------------

// The helpers every record writer uses, on top of the two primitives a
// writer provides: put(key, value) and object(key, entries).
template <class Self>
class FieldHelpers {
 public:
  void text(const char* key, const std::string& v) { self().put(key, v); }
  void textIfSet(const char* key, const std::string& v) {
    if (!v.empty()) self().put(key, v);
  }
  template <class N>
  void numIfSet(const char* key, N v) {
    if (v != 0) self().put(key, v);
  }
  void flagIfSet(const char* key, bool v) {
    if (v) self().put(key, true);
  }
  void time(const char* key, const Time& t) { self().put(key, formatRFC3339(t)); }
  void timeOrNull(const char* key, const std::optional<Time>& t) {
    if (t) {
      self().put(key, formatRFC3339(*t));
    } else {
      self().put(key, nullptr);
    }
  }
  template <class T>
  void list(const char* key, const NullableList<T>& v) {
    if (v.isNull()) {
      self().put(key, nullptr);
    } else {
      self().put(key, static_cast<const std::vector<T>&>(v));
    }
  }
  template <class T>
  void list(const char* key, const std::vector<T>& v) {
    self().put(key, v);
  }
  template <class T>
  void listIfSet(const char* key, const std::vector<T>& v) {
    if (!v.empty()) self().put(key, v);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Builds a JSON value for callers that embed records in answers. Keys are
// appended without looking for an existing one: the writers never repeat a
// key, and the search would make a large document slow to build.
template <class J>
class ObjectWriter : public FieldHelpers<ObjectWriter<J>> {
 public:
  explicit ObjectWriter(J& j) : j_(j) {
    j_ = J::object();
    obj_ = j_.template get_ptr<typename J::object_t*>();
  }

  template <class V>
  void put(const char* key, const V& value) {
    add(key, J(value));
  }
  template <class T>
  void put(const char* key, const std::vector<T>& v) {
    J arr = J::array();
    auto& a = *arr.template get_ptr<typename J::array_t*>();
    a.reserve(v.size());
    for (const auto& e : v) a.emplace_back(e);
    add(key, std::move(arr));
  }
  template <class V>
  void object(const char* key, const std::vector<std::pair<std::string_view, const V*>>& entries) {
    J obj;
    ObjectWriter<J> w(obj);
    for (const auto& [k, v] : entries) w.add(k, J(*v));
    add(key, std::move(obj));
  }

 private:
  void add(std::string_view key, J&& v) {
    if constexpr (std::is_same_v<J, OJson>) {
      obj_->emplace_back(std::string(key), std::move(v));
    } else {
      obj_->emplace(std::string(key), std::move(v));
    }
  }

  J& j_;
  typename J::object_t* obj_;
};

// Writes the data file's text straight into one string, laid out exactly as
// a two-space indented dump: a whole-document tree of a large store would
// cost more than the rest of a save together.
class TextWriter : public FieldHelpers<TextWriter> {
 public:
  std::string take() { return std::move(out_); }

  template <class V>
  void put(const char* key, const V& value) {
    member(key);
    this->value(value);
  }
  template <class V>
  void object(const char* key, const std::vector<std::pair<std::string_view, const V*>>& entries) {
    member(key);
    begin('{');
    for (const auto& [k, v] : entries) {
      member(k);
      value(*v);
    }
    end('}');
  }

  void value(std::nullptr_t) { out_ += "null"; }
  void value(bool b) { out_ += b ? "true" : "false"; }
  template <class N>
  requires std::is_integral_v<N>
  void value(N n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }
  void value(const std::string& s) { string(s); }
  template <class T>
  void value(const std::vector<T>& v) {
    begin('[');
    for (const auto& e : v) {
      element();
      value(e);
    }
    end(']');
  }
  template <class R>
  requires std::is_class_v<R>
  void value(const R& record) {
    begin('{');
    fields(*this, record);
    end('}');
  }

 private:
  void begin(char open) {
    out_ += open;
    first_.push_back(true);
  }
  void end(char close) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
    out_ += close;
  }
  void element() {
    out_ += first_.back() ? "\n" : ",\n";
    first_.back() = false;
    out_.append(2 * first_.size(), ' ');
  }
  void member(std::string_view key) {
    element();
    string(key);
    out_ += ": ";
  }
  // Plain printable ASCII and valid UTF-8 go out as they are; anything that
  // needs escaping or holds invalid UTF-8 goes through the JSON library's
  // own dump, which writes U+FFFD for what is not UTF-8.
  void string(std::string_view s) {
    if (needsLibrary(s)) {
      out_ += jsonf::dump(Json(std::string(s)), -1);
      return;
    }
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  static bool needsLibrary(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return true;
        ++i;
        continue;
      }
      size_t len = utf8SequenceLength(s.substr(i));
      if (len == 0) return true;
      i += len;
    }
    return false;
  }
  // The length of the well-formed UTF-8 sequence at the start, or 0.
  static size_t utf8SequenceLength(std::string_view s) {
    auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    unsigned char c = at(0);
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      unsigned char b = at(k);
      return b >= lo && b <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  std::string out_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
};

template <class W>
void fields(W& w, const DeviceReportSchedule& v) {
  w.put("next_at_ms", v.nextAtMs);
  w.put("failures", v.failures);
}

template <class W>
void fields(W& w, const FreeSubscription& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("url", v.url);
}

template <class W>
void fields(W& w, const FreeSubscriptionImport& v) {
  w.put("subscription_id", v.subscriptionId);
  w.text("platform", v.platform);
  w.text("install_id", v.installId);
  w.text("event_id", v.eventId);
  w.put("node_count", v.nodeCount);
}

template <class W>
void fields(W& w, const ProxyNode& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("protocol", v.protocol);
  w.text("link", v.link);
  w.text("country", v.country);
  w.textIfSet("country_override", v.countryOverride);
  w.text("outbound_tag", v.outboundTag);
  w.text("test_result", v.testResult);
  w.text("test_ip", v.testIp);
  w.put("ping_latency", v.pingLatency);
  w.put("test_latency", v.testLatency);
  w.put("enabled", v.enabled);
  w.put("is_default", v.isDefault);
  w.put("chain_proxy_id", v.chainProxyId);
  w.time("created_at", v.createdAt);
  w.put("month_upload", v.monthUpload);
  w.put("month_download", v.monthDownload);
  w.put("total_upload", v.totalUpload);
  w.put("total_download", v.totalDownload);
  w.text("traffic_month", v.trafficMonth);
  w.text("node_type", v.nodeType);
}

template <class W>
void fields(W& w, const DeviceGroupMember& v) {
  w.text("ip", v.ip);
  w.text("mac", v.mac);
  w.text("device_name", v.deviceName);
}

template <class W>
void fields(W& w, const DeviceGroup& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("outbound_tag", v.outboundTag);
  w.put("node_group_id", v.nodeGroupId);
  w.put("sub_source_id", v.subSourceId);
  w.put("policy_id", v.policyId);
  w.put("enabled", v.enabled);
  w.put("all_devices", v.allDevices);
  w.list("members", v.members);
}

template <class W>
void fields(W& w, const NodeGroup& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("strategy", v.strategy);
  w.list("node_ids", v.nodeIds);
  w.put("enabled", v.enabled);
  w.time("created_at", v.createdAt);
}

template <class W>
void fields(W& w, const PolicyRule& v) {
  w.put("id", v.id);
  w.put("policy_id", v.policyId);
  w.text("rule_type", v.ruleType);
  w.text("match_value", v.matchValue);
  w.text("action", v.action);
  w.text("dns_mode", v.dnsMode);
  w.text("network", v.network);
  w.text("port", v.port);
  w.put("sort_order", v.sortOrder);
}

template <class W>
void fields(W& w, const Policy& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("description", v.description);
  w.put("priority", v.priority);
  w.put("is_default", v.isDefault);
  w.put("status", v.status);
  w.list("rules", v.rules);
}

template <class W>
void fields(W& w, const CustomRule& v) {
  w.text("rule_type", v.ruleType);
  w.text("match_value", v.matchValue);
  w.text("action", v.action);
  w.text("dns_mode", v.dnsMode);
  w.text("network", v.network);
  w.text("port", v.port);
  w.put("sort_order", v.sortOrder);
}

template <class W>
void fields(W& w, const CustomPolicy& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("description", v.description);
  w.list("rules", v.rules);
  w.time("created_at", v.createdAt);
}

template <class W>
void fields(W& w, const MobileAccess& v) {
  w.put("enabled", v.enabled);
  w.text("username", v.username);
  w.text("password_hash", v.passwordHash);
  w.time("created_at", v.createdAt);
}

template <class W>
void fields(W& w, const HttpProxy& v) {
  w.put("enabled", v.enabled);
  w.text("listen_addr", v.listenAddr);
  w.put("port", v.port);
  w.text("outbound_tag", v.outboundTag);
  w.put("node_group_id", v.nodeGroupId);
  w.put("policy_id", v.policyId);
}

template <class W>
void fields(W& w, const SubNode& v) {
  w.text("name", v.name);
  w.text("protocol", v.protocol);
  w.text("link", v.link);
  w.textIfSet("country", v.country);
  w.put("test_ok", v.testOk);
  w.textIfSet("test_result", v.testResult);
  w.text("test_ip", v.testIp);
  w.put("ping_ok", v.pingOk);
  w.put("ping_latency", v.pingLatency);
  w.put("connect_latency", v.connectLatency);
  w.put("latency", v.latency);
  w.put("added", v.added);
}

template <class W>
void fields(W& w, const SubSource& v) {
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("url", v.url);
  w.list("nodes", v.nodes);
  w.put("refresh_interval_minutes", v.refreshIntervalMinutes);
  w.time("updated_at", v.updatedAt);
  w.time("last_attempt_at", v.lastAttemptAt);
  w.textIfSet("last_error", v.lastError);
}

template <class W>
void fields(W& w, const SelfHostedNetworkShare& v) {
  w.text("deviceId", v.deviceId);
  w.text("deviceName", v.deviceName);
  w.text("uuid", v.uuid);
  w.put("probePort", v.probePort);
  w.put("port", v.port);
  w.text("publicKey", v.publicKey);
  w.text("shortId", v.shortId);
  w.text("sni", v.sni);
}

template <class W>
void fields(W& w, const SelfHostedLink& v) {
  w.textIfSet("egress_device_id", v.egressDeviceId);
  w.textIfSet("egress_device_name", v.egressDeviceName);
  w.flagIfSet("disabled", v.disabled);
  w.textIfSet("remote_id", v.remoteId);
  w.textIfSet("inbound_tag", v.inboundTag);
  w.textIfSet("username", v.username);
  w.textIfSet("client_address", v.clientAddress);
  if (!v.connection.empty()) {
    std::vector<std::pair<std::string_view, const std::string*>> entries;  // std::map: already in byte order
    for (const auto& [k, val] : v.connection) entries.emplace_back(k, &val);
    w.object("connection", entries);
  }
  w.flagIfSet("share_unavailable", v.shareUnavailable);
  w.numIfSet("port", v.port);
  w.textIfSet("client_private_key", v.clientPrivateKey);
  w.textIfSet("client_public_key", v.clientPublicKey);
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("protocol", v.protocol);
  w.text("uuid", v.uuid);
  w.put("node_id", v.nodeId);
  w.time("created_at", v.createdAt);
}

template <class W>
void fields(W& w, const SelfHostedServer& v) {
  w.listIfSet("network_shares", v.networkShares);
  w.flagIfSet("remote_detected", v.remoteDetected);
  w.numIfSet("unsupported_inbounds", v.unsupportedInbounds);
  w.listIfSet("reserved_ports", v.reservedPorts);
  w.textIfSet("tls_source", v.tlsSource);
  w.textIfSet("tls_cert_pem", v.tlsCertPem);
  w.textIfSet("tls_key_pem", v.tlsKeyPem);
  w.textIfSet("tls_cert_file_name", v.tlsCertFileName);
  w.textIfSet("tls_key_file_name", v.tlsKeyFileName);
  w.textIfSet("tls_mode", v.tlsMode);
  w.textIfSet("tls_email", v.tlsEmail);
  w.textIfSet("tls_fingerprint", v.tlsFingerprint);
  w.text("tls_name", v.tlsName);
  w.text("tls_cert_file", v.tlsCertFile);
  w.text("tls_key_file", v.tlsKeyFile);
  w.put("id", v.id);
  w.text("name", v.name);
  w.text("host", v.host);
  w.text("ssh_user", v.sshUser);
  w.text("ssh_password", v.sshPassword);
  w.textIfSet("ssh_auth_method", v.sshAuthMethod);
  w.textIfSet("ssh_private_key", v.sshPrivateKey);
  w.textIfSet("ssh_key_passphrase", v.sshKeyPassphrase);
  w.put("ssh_port", v.sshPort);
  w.put("xray_port", v.xrayPort);
  w.text("country", v.country);
  w.text("sni", v.sni);
  w.text("status", v.status);
  w.text("host_key_fingerprint", v.hostKeyFingerprint);
  w.text("reality_private_key", v.realityPrivateKey);
  w.text("reality_public_key", v.realityPublicKey);
  w.text("short_id", v.shortId);
  w.text("deploy_log", v.deployLog);
  w.text("last_error", v.lastError);
  w.timeOrNull("last_check_at", v.lastCheckAt);
  w.timeOrNull("deployed_at", v.deployedAt);
  w.time("created_at", v.createdAt);
  w.time("updated_at", v.updatedAt);
  w.put("next_link_id", v.nextLinkId);
  w.list("links", v.links);
}

template <class W>
void fields(W& w, const StoreData& v) {
  w.textIfSet("activity_install_id", v.activityInstallId);
  w.put("device_report_schedule", v.deviceReportSchedule);
  w.listIfSet("free_subscriptions", v.freeSubscriptions);
  w.listIfSet("free_subscription_imports", v.freeSubscriptionImports);
  w.text("device_token", v.deviceToken);
  w.put("active_policy_id", v.activePolicyId);
  w.list("nodes", v.nodes);
  w.list("groups", v.groups);
  w.list("node_groups", v.nodeGroups);
  w.put("next_node_id", v.nextNodeId);
  w.put("next_group_id", v.nextGroupId);
  w.put("next_node_group_id", v.nextNodeGroupId);
  w.put("mobile_access", v.mobileAccess);
  w.put("http_proxy", v.httpProxy);
  w.list("sub_sources", v.subSources);
  w.put("next_sub_source_id", v.nextSubSourceId);
  w.list("self_hosted_servers", v.selfHostedServers);
  w.put("next_self_hosted_id", v.nextSelfHostedId);
  w.list("platform_policies", v.platformPolicies);
  {
    // Map keys go out in ascending order of their text, not of the number.
    std::vector<std::string> keys;
    keys.reserve(v.cachedPolicies.size());
    for (const auto& entry : v.cachedPolicies) keys.push_back(std::to_string(entry.first));
    std::vector<std::pair<std::string_view, const Policy*>> entries;
    entries.reserve(keys.size());
    size_t i = 0;
    for (const auto& entry : v.cachedPolicies) entries.emplace_back(keys[i++], &entry.second);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.object("cached_policies", entries);
  }
  w.list("custom_policies", v.customPolicies);
  w.put("next_custom_policy_id", v.nextCustomPolicyId);
  w.put("use_custom_policy", v.useCustomPolicy);
  w.put("active_custom_policy_id", v.activeCustomPolicyId);
}

// ---- reading ----------------------------------------------------------------

std::string field(std::string_view where, std::string_view key) {
  std::string s(where);
  s += '.';
  s += key;
  return s;
}

// Reads one record's keys; the first error wins and later reads are skipped.
class Reader {
 public:
  Reader(const Json& j, std::string_view where) : j_(j), where_(where) {}

  template <class T>
  Reader& scalar(std::string_view key, T& out) {
    if (ok()) st_ = jsonf::read(j_, key, out, field(where_, key));
    return *this;
  }
  Reader& time(std::string_view key, Time& out) {
    if (!ok()) return *this;
    const Json* v = jsonf::member(j_, key);
    if (!v || v->is_null()) return *this;
    st_ = readTime(*v, out, field(where_, key));
    return *this;
  }
  Reader& timeOrNull(std::string_view key, std::optional<Time>& out) {
    if (!ok()) return *this;
    const Json* v = jsonf::member(j_, key);
    if (!v) return *this;
    if (v->is_null()) {
      out.reset();
      return *this;
    }
    Time t;
    st_ = readTime(*v, t, field(where_, key));
    if (st_) out = t;
    return *this;
  }
  template <class T>
  Reader& record(std::string_view key, T& out) {
    if (!ok()) return *this;
    const Json* v = jsonf::member(j_, key);
    if (!v || v->is_null()) return *this;
    st_ = fromJson(*v, out, field(where_, key));
    return *this;
  }
  template <class L>
  Reader& list(std::string_view key, L& out) {
    if (!ok()) return *this;
    const Json* v = jsonf::member(j_, key);
    if (!v) return *this;
    st_ = readList(*v, out, field(where_, key));
    return *this;
  }
  template <class M>
  Reader& textMap(std::string_view key, M& out) {
    if (!ok()) return *this;
    const Json* v = jsonf::member(j_, key);
    if (!v) return *this;
    std::string where = field(where_, key);
    if (v->is_null()) {
      out.clear();
      return *this;
    }
    if (!v->is_object()) {
      st_ = fail(jsonf::typeError(*v, where, "map[string]string"));
      return *this;
    }
    M fresh;
    for (auto it = v->begin(); it != v->end() && ok(); ++it) {
      std::string val;
      if (!it.value().is_null()) st_ = jsonf::asString(it.value(), val, where);
      fresh[it.key()] = std::move(val);
    }
    if (ok()) out = std::move(fresh);
    return *this;
  }

  bool ok() const { return st_.has_value(); }
  Status status() const { return st_; }

  static Status readTime(const Json& v, Time& out, const std::string& where) {
    if (!v.is_string()) return fail(jsonf::typeError(v, where, "time.Time"));
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return fail(t.error());
    out = *t;
    return {};
  }

  template <class T>
  static Status readElement(const Json& v, T& out, const std::string& where) {
    if constexpr (std::is_same_v<T, int32_t>) {
      if (v.is_null()) return {};
      return jsonf::asInt32(v, out, where);
    } else {
      return fromJson(v, out, where);
    }
  }

  template <class L>
  static Status readList(const Json& v, L& out, const std::string& where) {
    using T = typename L::value_type;
    if (v.is_null()) {
      out.clear();
      if constexpr (requires { out.setNull(); }) out.setNull();
      return {};
    }
    if (!v.is_array()) return fail(jsonf::typeError(v, where, "slice"));
    std::vector<T> fresh;
    fresh.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (auto st = readElement(e, item, where); !st) return st;
      fresh.push_back(std::move(item));
    }
    out = L(std::move(fresh));
    if constexpr (requires { out.markSet(); }) out.markSet();
    return {};
  }

 private:
  const Json& j_;
  std::string_view where_;
  Status st_;
};

// A record value: null leaves it as it is, anything but an object rejects.
Status objectCheck(const Json& j, std::string_view where, std::string_view type) {
  if (!j.is_object()) return fail(jsonf::typeError(j, where, type));
  return {};
}

#define KORB_BEGIN_READ(T)                                          \
  if (j.is_null()) return {};                                       \
  if (auto st = objectCheck(j, where, "store." #T); !st) return st; \
  Reader r(j, where);

}  // namespace

Status fromJson(const Json& j, DeviceReportSchedule& out, std::string_view where) {
  KORB_BEGIN_READ(deviceReportSchedule)
  return r.scalar("next_at_ms", out.nextAtMs).scalar("failures", out.failures).status();
}

Status fromJson(const Json& j, FreeSubscription& out, std::string_view where) {
  KORB_BEGIN_READ(FreeSubscription)
  return r.scalar("id", out.id).scalar("name", out.name).scalar("url", out.url).status();
}

Status fromJson(const Json& j, FreeSubscriptionImport& out, std::string_view where) {
  KORB_BEGIN_READ(FreeSubscriptionImport)
  return r.scalar("subscription_id", out.subscriptionId)
      .scalar("platform", out.platform)
      .scalar("install_id", out.installId)
      .scalar("event_id", out.eventId)
      .scalar("node_count", out.nodeCount)
      .status();
}

Status fromJson(const Json& j, ProxyNode& out, std::string_view where) {
  KORB_BEGIN_READ(ProxyNode)
  return r.scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("protocol", out.protocol)
      .scalar("link", out.link)
      .scalar("country", out.country)
      .scalar("country_override", out.countryOverride)
      .scalar("outbound_tag", out.outboundTag)
      .scalar("test_result", out.testResult)
      .scalar("test_ip", out.testIp)
      .scalar("ping_latency", out.pingLatency)
      .scalar("test_latency", out.testLatency)
      .scalar("enabled", out.enabled)
      .scalar("is_default", out.isDefault)
      .scalar("chain_proxy_id", out.chainProxyId)
      .time("created_at", out.createdAt)
      .scalar("month_upload", out.monthUpload)
      .scalar("month_download", out.monthDownload)
      .scalar("total_upload", out.totalUpload)
      .scalar("total_download", out.totalDownload)
      .scalar("traffic_month", out.trafficMonth)
      .scalar("node_type", out.nodeType)
      .status();
}

Status fromJson(const Json& j, DeviceGroupMember& out, std::string_view where) {
  KORB_BEGIN_READ(DeviceGroupMember)
  return r.scalar("ip", out.ip).scalar("mac", out.mac).scalar("device_name", out.deviceName).status();
}

Status fromJson(const Json& j, DeviceGroup& out, std::string_view where) {
  KORB_BEGIN_READ(DeviceGroup)
  return r.scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("outbound_tag", out.outboundTag)
      .scalar("node_group_id", out.nodeGroupId)
      .scalar("sub_source_id", out.subSourceId)
      .scalar("policy_id", out.policyId)
      .scalar("enabled", out.enabled)
      .scalar("all_devices", out.allDevices)
      .list("members", out.members)
      .status();
}

Status fromJson(const Json& j, NodeGroup& out, std::string_view where) {
  KORB_BEGIN_READ(NodeGroup)
  return r.scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("strategy", out.strategy)
      .list("node_ids", out.nodeIds)
      .scalar("enabled", out.enabled)
      .time("created_at", out.createdAt)
      .status();
}

Status fromJson(const Json& j, PolicyRule& out, std::string_view where) {
  KORB_BEGIN_READ(PolicyRule)
  return r.scalar("id", out.id)
      .scalar("policy_id", out.policyId)
      .scalar("rule_type", out.ruleType)
      .scalar("match_value", out.matchValue)
      .scalar("action", out.action)
      .scalar("dns_mode", out.dnsMode)
      .scalar("network", out.network)
      .scalar("port", out.port)
      .scalar("sort_order", out.sortOrder)
      .status();
}

Status fromJson(const Json& j, Policy& out, std::string_view where) {
  KORB_BEGIN_READ(Policy)
  return r.scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("description", out.description)
      .scalar("priority", out.priority)
      .scalar("is_default", out.isDefault)
      .scalar("status", out.status)
      .list("rules", out.rules)
      .status();
}

Status fromJson(const Json& j, CustomRule& out, std::string_view where) {
  KORB_BEGIN_READ(CustomRule)
  return r.scalar("rule_type", out.ruleType)
      .scalar("match_value", out.matchValue)
      .scalar("action", out.action)
      .scalar("dns_mode", out.dnsMode)
      .scalar("network", out.network)
      .scalar("port", out.port)
      .scalar("sort_order", out.sortOrder)
      .status();
}

Status fromJson(const Json& j, CustomPolicy& out, std::string_view where) {
  KORB_BEGIN_READ(CustomPolicy)
  return r.scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("description", out.description)
      .list("rules", out.rules)
      .time("created_at", out.createdAt)
      .status();
}

Status fromJson(const Json& j, MobileAccess& out, std::string_view where) {
  KORB_BEGIN_READ(MobileAccess)
  return r.scalar("enabled", out.enabled)
      .scalar("username", out.username)
      .scalar("password_hash", out.passwordHash)
      .time("created_at", out.createdAt)
      .status();
}

Status fromJson(const Json& j, HttpProxy& out, std::string_view where) {
  KORB_BEGIN_READ(HttpProxy)
  return r.scalar("enabled", out.enabled)
      .scalar("listen_addr", out.listenAddr)
      .scalar("port", out.port)
      .scalar("outbound_tag", out.outboundTag)
      .scalar("node_group_id", out.nodeGroupId)
      .scalar("policy_id", out.policyId)
      .status();
}

Status fromJson(const Json& j, SubNode& out, std::string_view where) {
  KORB_BEGIN_READ(SubNode)
  return r.scalar("name", out.name)
      .scalar("protocol", out.protocol)
      .scalar("link", out.link)
      .scalar("country", out.country)
      .scalar("test_ok", out.testOk)
      .scalar("test_result", out.testResult)
      .scalar("test_ip", out.testIp)
      .scalar("ping_ok", out.pingOk)
      .scalar("ping_latency", out.pingLatency)
      .scalar("connect_latency", out.connectLatency)
      .scalar("latency", out.latency)
      .scalar("added", out.added)
      .status();
}

Status fromJson(const Json& j, SubSource& out, std::string_view where) {
  KORB_BEGIN_READ(SubSource)
  return r.scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("url", out.url)
      .list("nodes", out.nodes)
      .scalar("refresh_interval_minutes", out.refreshIntervalMinutes)
      .time("updated_at", out.updatedAt)
      .time("last_attempt_at", out.lastAttemptAt)
      .scalar("last_error", out.lastError)
      .status();
}

Status fromJson(const Json& j, SelfHostedNetworkShare& out, std::string_view where) {
  KORB_BEGIN_READ(SelfHostedNetworkShare)
  return r.scalar("deviceId", out.deviceId)
      .scalar("deviceName", out.deviceName)
      .scalar("uuid", out.uuid)
      .scalar("probePort", out.probePort)
      .scalar("port", out.port)
      .scalar("publicKey", out.publicKey)
      .scalar("shortId", out.shortId)
      .scalar("sni", out.sni)
      .status();
}

Status fromJson(const Json& j, SelfHostedLink& out, std::string_view where) {
  KORB_BEGIN_READ(SelfHostedLink)
  return r.scalar("egress_device_id", out.egressDeviceId)
      .scalar("egress_device_name", out.egressDeviceName)
      .scalar("disabled", out.disabled)
      .scalar("remote_id", out.remoteId)
      .scalar("inbound_tag", out.inboundTag)
      .scalar("username", out.username)
      .scalar("client_address", out.clientAddress)
      .textMap("connection", out.connection)
      .scalar("share_unavailable", out.shareUnavailable)
      .scalar("port", out.port)
      .scalar("client_private_key", out.clientPrivateKey)
      .scalar("client_public_key", out.clientPublicKey)
      .scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("protocol", out.protocol)
      .scalar("uuid", out.uuid)
      .scalar("node_id", out.nodeId)
      .time("created_at", out.createdAt)
      .status();
}

Status fromJson(const Json& j, SelfHostedServer& out, std::string_view where) {
  KORB_BEGIN_READ(SelfHostedServer)
  return r.list("network_shares", out.networkShares)
      .scalar("remote_detected", out.remoteDetected)
      .scalar("unsupported_inbounds", out.unsupportedInbounds)
      .list("reserved_ports", out.reservedPorts)
      .scalar("tls_source", out.tlsSource)
      .scalar("tls_cert_pem", out.tlsCertPem)
      .scalar("tls_key_pem", out.tlsKeyPem)
      .scalar("tls_cert_file_name", out.tlsCertFileName)
      .scalar("tls_key_file_name", out.tlsKeyFileName)
      .scalar("tls_mode", out.tlsMode)
      .scalar("tls_email", out.tlsEmail)
      .scalar("tls_fingerprint", out.tlsFingerprint)
      .scalar("tls_name", out.tlsName)
      .scalar("tls_cert_file", out.tlsCertFile)
      .scalar("tls_key_file", out.tlsKeyFile)
      .scalar("id", out.id)
      .scalar("name", out.name)
      .scalar("host", out.host)
      .scalar("ssh_user", out.sshUser)
      .scalar("ssh_password", out.sshPassword)
      .scalar("ssh_auth_method", out.sshAuthMethod)
      .scalar("ssh_private_key", out.sshPrivateKey)
      .scalar("ssh_key_passphrase", out.sshKeyPassphrase)
      .scalar("ssh_port", out.sshPort)
      .scalar("xray_port", out.xrayPort)
      .scalar("country", out.country)
      .scalar("sni", out.sni)
      .scalar("status", out.status)
      .scalar("host_key_fingerprint", out.hostKeyFingerprint)
      .scalar("reality_private_key", out.realityPrivateKey)
      .scalar("reality_public_key", out.realityPublicKey)
      .scalar("short_id", out.shortId)
      .scalar("deploy_log", out.deployLog)
      .scalar("last_error", out.lastError)
      .timeOrNull("last_check_at", out.lastCheckAt)
      .timeOrNull("deployed_at", out.deployedAt)
      .time("created_at", out.createdAt)
      .time("updated_at", out.updatedAt)
      .scalar("next_link_id", out.nextLinkId)
      .list("links", out.links)
      .status();
}

namespace {

// Cached policies are keyed by the decimal policy ID; entries of the file are
// added to those already held.
Status readCachedPolicies(const Json& j, std::map<int32_t, Policy>& out) {
  const Json* v = jsonf::member(j, "cached_policies");
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return fail(jsonf::typeError(*v, "StoreData.cached_policies", "map[int]store.Policy"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string& key = it.key();
    int32_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
      return fail(jsonf::typeError(Json(key), "StoreData.cached_policies", "int"));
    }
    Policy p;
    if (auto st = fromJson(it.value(), p, "StoreData.cached_policies"); !st) return st;
    out[id] = std::move(p);
  }
  return {};
}

}  // namespace

Status fromJson(const Json& j, StoreData& out, std::string_view where) {
  KORB_BEGIN_READ(StoreData)
  r.scalar("activity_install_id", out.activityInstallId)
      .record("device_report_schedule", out.deviceReportSchedule)
      .list("free_subscriptions", out.freeSubscriptions)
      .list("free_subscription_imports", out.freeSubscriptionImports)
      .scalar("device_token", out.deviceToken)
      .scalar("active_policy_id", out.activePolicyId)
      .list("nodes", out.nodes)
      .list("groups", out.groups)
      .list("node_groups", out.nodeGroups)
      .scalar("next_node_id", out.nextNodeId)
      .scalar("next_group_id", out.nextGroupId)
      .scalar("next_node_group_id", out.nextNodeGroupId)
      .record("mobile_access", out.mobileAccess)
      .record("http_proxy", out.httpProxy)
      .list("sub_sources", out.subSources)
      .scalar("next_sub_source_id", out.nextSubSourceId)
      .list("self_hosted_servers", out.selfHostedServers)
      .scalar("next_self_hosted_id", out.nextSelfHostedId)
      .list("platform_policies", out.platformPolicies)
      .list("custom_policies", out.customPolicies)
      .scalar("next_custom_policy_id", out.nextCustomPolicyId)
      .scalar("use_custom_policy", out.useCustomPolicy)
      .scalar("active_custom_policy_id", out.activeCustomPolicyId);
  if (!r.ok()) return r.status();
  return readCachedPolicies(j, out.cachedPolicies);
}

#define KORB_TO_JSON(T)                                 \
  void to_json(nlohmann::json& j, const T& v) {         \
    ObjectWriter<nlohmann::json> w(j);                  \
    fields(w, v);                                       \
  }                                                     \
  void to_json(nlohmann::ordered_json& j, const T& v) { \
    ObjectWriter<OJson> w(j);                           \
    fields(w, v);                                       \
  }
KORB_TO_JSON(DeviceReportSchedule)
KORB_TO_JSON(FreeSubscription)
KORB_TO_JSON(FreeSubscriptionImport)
KORB_TO_JSON(ProxyNode)
KORB_TO_JSON(DeviceGroupMember)
KORB_TO_JSON(DeviceGroup)
KORB_TO_JSON(NodeGroup)
KORB_TO_JSON(PolicyRule)
KORB_TO_JSON(Policy)
KORB_TO_JSON(CustomRule)
KORB_TO_JSON(CustomPolicy)
KORB_TO_JSON(MobileAccess)
KORB_TO_JSON(HttpProxy)
KORB_TO_JSON(SubNode)
KORB_TO_JSON(SubSource)
KORB_TO_JSON(SelfHostedNetworkShare)
KORB_TO_JSON(SelfHostedLink)
KORB_TO_JSON(SelfHostedServer)
KORB_TO_JSON(StoreData)
#undef KORB_TO_JSON

std::string encodeStoreData(const StoreData& data) {
  TextWriter w;
  w.value(data);
  return w.take();
}

Status decodeStoreData(std::string_view text, StoreData& inout) {
  auto doc = jsonf::parse(text);
  if (!doc) return fail(doc.error());
  const Json& j = *doc;
  if (j.is_null()) return {};
  if (!j.is_object())
    return fail(
        Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type store.StoreData"));
  return fromJson(j, inout, "StoreData");
}

}  // namespace korb
