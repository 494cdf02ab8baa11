// What mihomo demands of a proxy entry before it loads a file. mihomo
// refuses the whole file over one proxy it cannot take (a client
// fingerprint or congestion controller it does not know, a server that is
// no host), and then nothing is proxied for anyone. A node from outside
// must only ever cost itself: a value outside the engine's list is dropped
// from that proxy, and a node that cannot go without it is left out, each
// with a log line naming the node.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "core/links/link_form.h"
#include "core/store/records.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

// One value of a proxy entry that mihomo parses, with mihomo's rule for it:
// either the closed list its published configuration schema gives (a test
// keeps the two in step), or a form its code or schema demands.
struct ProxyValueRule {
  std::string_view type;  // the entry's "type"
  std::string_view path;  // the key; "a/b" for key b of the map under a
  std::span<const std::string_view> values;
  // The form, where the rule is no list: true when mihomo takes the text,
  // which the form may first write as mihomo reads it best.
  bool (*form)(nlohmann::json& value, const nlohmann::json& entry);
  // The proxy cannot work without this value (a cipher, a transport, a
  // key): a bad one leaves the node out instead of dropping the key.
  bool essential;
  bool secret;  // a credential: no log line shows it
  // What else holds for the row (ProxyValueRule::k…).
  uint8_t flags = 0;

  // The form sees the value whatever its kind (a number, a list, a map);
  // other rows see texts only.
  static constexpr uint8_t kAnyKind = 1;
  // An essential value the entry may well lack; other essential values
  // with a form are refused when missing.
  static constexpr uint8_t kMayBeAbsent = 2;
  // The form holds the value to a set the engine supports rather than to a
  // shape: a refusal says "不受 mihomo 支持", not "无效".
  static constexpr uint8_t kSupportedSet = 4;
};

// Every such value of the keys the link readers write.
std::span<const ProxyValueRule> proxyValueRules();
// Whether the list for that key, if there is one, holds the value.
bool knownProxyValue(std::string_view type, std::string_view path, std::string_view value);

// Fails with the reason, in the log's words, when the node cannot be
// carried: a server that is neither a DNS name nor an IP address
// (server_host.h), an essential value mihomo refuses. Otherwise drops every
// other value it refuses, logging each with the node's name, and writes the
// server in its one form (a name in lower case ASCII, an IP address
// without brackets).
Status fitProxyEntry(ProxyEntry& entry, const ProxyNode& node);

// The node's entry as mihomo takes it (pin applied, fitted), or why there
// is none; a refusal is logged with the node's name.
Result<ProxyEntry> usableProxy(const ProxyNode& node);
// The same from the node's link read once (trimmed).
Result<ProxyEntry> usableProxy(const ProxyNode& node, const LinkForm& form);

}  // namespace korb::mihomo
