/*
 * Cuts share links into parts and writes them as typed values into a proxy entry. A link reader
 * splits the link, lets newEntry check host and port, then passes the entry by reference to the
 * functions that add optional keys. Text that does not decode is kept as given instead of failing
 * the link; an empty host or an unusable port is what makes newEntry return none. The functions
 * share no state, so their order matters only where two write the same key.
 */
#include "mihomo/link_params.h"

#include "base/net_addr.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/share_links.h"

namespace korb::mihomo {

using nlohmann::json;

UserinfoURL parseUserinfoURL(std::string_view link, std::string_view prefix, std::string_view defaultPort) {
  auto [body, query] = splitLinkQuery(linkAfterScheme(link, prefix));
  UserinfoURL out;
  out.query = std::move(query);
  // The last "@" is the separator, so a raw "@" in the credentials survives: "a@b@host:1" gives
  // the userinfo "a@b".
  const size_t at = body.rfind('@');
  if (at == std::string_view::npos) return out;
  out.userinfo = std::string(body.substr(0, at));
  out.address = splitAddressPort(body.substr(at + 1), defaultPort);
  return out;
}

// The split comes before the decoding, so an escaped colon stays in its part: "a%3Ab:c" gives
// "a:b" and "c". Further raw colons belong to the second part.
std::pair<std::string, std::string> splitCredential(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {decodeURIComponent(text), ""};
  return {decodeURIComponent(text.substr(0, colon)), decodeURIComponent(text.substr(colon + 1))};
}

std::string decodeURIComponent(std::string_view text) {
  auto decoded = pathUnescape(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

// For example, "ab cd=" becomes "ab+cd=".
std::string normalizeKeyValue(std::string_view text) {
  std::string out(trimSpace(text));
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

std::string decodeBase64Param(const QueryValues& query, std::string_view key) {
  std::string value = query.get(key);
  if (value.empty()) return value;
  auto decoded = base64Decode(value);
  return decoded ? std::move(*decoded) : value;
}

std::string paramOr(const QueryValues& query, std::string_view key, std::string_view fallback) {
  std::string v = query.get(key);
  return v.empty() ? std::string(fallback) : v;
}

std::string firstSet(const QueryValues& query, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    std::string v = query.get(key);
    if (!v.empty()) return v;
  }
  return "";
}

bool boolParam(const QueryValues& query, std::string_view key, bool fallback) {
  const std::string v = asciiLower(trimSpace(query.get(key)));
  if (v.empty()) return fallback;
  // The fallback covers only an empty value: "2" is false even where the fallback is true.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

void addBoolParam(json& entry, const QueryValues& query, const char* entryKey, std::string_view queryKey) {
  // An unset parameter leaves the key out, which differs from writing false.
  if (query.present(queryKey)) entry[entryKey] = boolParam(query, queryKey, false);
}

void addIntParam(json& entry, const QueryValues& query, const char* entryKey, std::string_view queryKey) {
  // Text that is no integer is dropped without failing the link.
  if (auto n = parseDecimalInt64(query.get(queryKey))) entry[entryKey] = *n;
}

void addTLSCommonOptions(json& entry, const QueryValues& query) {
  if (std::string fp = firstSet(query, {"fp", "client-fingerprint"}); !fp.empty()) entry["client-fingerprint"] = fp;
  if (query.present("sni")) entry["sni"] = query.get("sni");
  addListParam(entry, "alpn", query.get("alpn"));
  // Written only when true, so no entry carries an explicit false from here.
  if (firstSetIsTrue(query, {"allowInsecure", "allow_insecure", "insecure", "skip-cert-verify"})) {
    entry["skip-cert-verify"] = true;
  }
}

std::optional<json> parseReservedBytes(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  const std::vector<std::string_view> items = splitCSV(text);
  json numbers = json::array();
  for (const auto& item : items) {
    auto n = parseDecimalInt64(item);
    // One item that is no integer turns the whole value back into text: "1,2,3" gives a list of
    // three numbers, "1,x,3" the string "1,x,3".
    if (!n) return json(std::string(text));
    numbers.push_back(*n);
  }
  // Reached when the split gave no items, so that an empty list is not returned.
  if (numbers.empty()) return json(std::string(text));
  return numbers;
}

void addListParam(json& entry, const char* entryKey, std::string_view value) {
  // An empty list would be written as a bare key, which reads as null.
  if (auto items = splitCSV(value); !items.empty())
    entry[entryKey] = std::vector<std::string>(items.begin(), items.end());
}

namespace {

// An address of the family with an optional prefix length of that family
// ("10.0.0.2/32"), without the length; none for anything else.
std::optional<std::string> tunnelAddress(std::string_view item, bool v6) {
  item = trimSpace(item);
  const std::string_view address = item.substr(0, item.find('/'));
  if (v6 ? !isIPv6Address(address) : !isIPv4Address(address)) return std::nullopt;
  if (address.size() < item.size() && !isIPOrCIDR(item)) return std::nullopt;
  return std::string(address);
}

}  // namespace

void addTunnelAddresses(json& entry, std::string_view addresses, std::string_view ipv6) {
  std::string first4, first6;
  for (std::string_view item : splitCSV(addresses)) {
    // Once an address of the family is found, later ones are ignored.
    if (first4.empty()) first4 = tunnelAddress(item, false).value_or("");
    if (first6.empty()) first6 = tunnelAddress(item, true).value_or("");
  }
  // Needs both families to be missing: a list with only IPv6 addresses writes no "ip".
  if (first4.empty() && first6.empty() && !trimSpace(addresses).empty()) {
    entry["ip"] = std::string(addresses);
  } else if (!first4.empty()) {
    entry["ip"] = first4;
  }
  if (!trimSpace(ipv6).empty()) {
    entry["ipv6"] = tunnelAddress(ipv6, true).value_or(std::string(ipv6));
  } else if (!first6.empty()) {
    entry["ipv6"] = first6;
  }
}

std::optional<int64_t> proxyPort(std::string_view text) {
  auto n = parseDecimalInt64(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return *n;
}

// The port goes in as a number, not as the link's text. Callers must test the result before they
// add keys to it.
std::optional<json> newEntry(std::string_view tag, const char* type, const HostPort& address) {
  if (address.host.empty()) return std::nullopt;
  auto port = proxyPort(address.port);
  if (!port) return std::nullopt;
  return json{{"name", std::string(tag)}, {"type", type}, {"server", address.host}, {"port", *port}};
}

}  // namespace korb::mihomo
