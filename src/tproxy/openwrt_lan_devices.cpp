/*
 * Finds the devices on the router's LAN in two stages. First the interface dump and the dhcp and
 * firewall sections, fetched through ubus, are combined into a scope of devices and networks. Then
 * the lease file and the ARP table are handed to collectOpenWrtLANDevices together with that
 * scope. A source that cannot be read becomes empty text, which adds nothing, so no step reports
 * an error. The parsing functions take plain text and do no reading themselves.
 */
#include "tproxy/openwrt_lan_devices.h"

#include <set>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "base/text_fields.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

using Json = nlohmann::json;

constexpr const char* kDHCPSections = "{\"config\":\"dhcp\",\"type\":\"dhcp\"}";
constexpr const char* kFirewallZones = "{\"config\":\"firewall\",\"type\":\"zone\"}";

// The sections of a uci answer {"values": {section: {option: value}}}, or
// nothing when it is not one.
std::optional<std::vector<const Json*>> uciSections(const Json& doc) {
  // Missing or null "values" means no sections, while a wrong type anywhere rejects the whole
  // answer. The returned pointers point into doc, which must stay alive while they are used.
  if (!doc.is_object()) return std::nullopt;
  std::vector<const Json*> out;
  const Json* values = jsonf::member(doc, "values");
  if (!values || values->is_null()) return out;
  if (!values->is_object()) return std::nullopt;
  for (const auto& [name, section] : values->items()) {
    if (section.is_null()) continue;
    if (!section.is_object()) return std::nullopt;
    out.push_back(&section);
  }
  return out;
}

// A missing option and one that is not text both read as "", so callers need no separate check.
std::string textOption(const Json& section, std::string_view option) {
  const Json* v = jsonf::member(section, option);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A field of the wrong type spoils the whole dump, as a strict decoder of
// netifd's answer would see it; the caller then has no interfaces.
bool readAddress(const Json& v, OpenWrtInterface::Address& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return jsonf::read(v, "address", out.address, "address") && jsonf::read(v, "mask", out.mask, "mask");
}

bool readInterface(const Json& v, OpenWrtInterface& out) {
  // A null entry keeps the defaults: it is not up, so the scope skips it, yet it still counts as a
  // listed interface and so prevents the fallback to the kernel's interfaces.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  bool fields = jsonf::read(v, "interface", out.name, "interface") && jsonf::read(v, "up", out.up, "up") &&
                jsonf::read(v, "device", out.device, "device") &&
                jsonf::read(v, "l3_device", out.l3Device, "l3_device");
  if (!fields) return false;
  const Json* list = jsonf::member(v, "ipv4-address");
  if (!list || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& a : *list) {
    OpenWrtInterface::Address addr;
    if (!readAddress(a, addr)) return false;
    out.addresses.push_back(std::move(addr));
  }
  return true;
}

}  // namespace

std::string ubusLANRead(const Env& env, std::string_view object, std::string_view method, std::string_view message) {
  Command c;
  c.argv = {"ubus", "call", std::string(object), std::string(method)};
  if (!message.empty()) c.argv.emplace_back(message);
  c.timeout = kUbusTimeout;
  auto r = env.commands().run(c);
  // Output printed before a failure is dropped too, so callers never parse half an answer.
  if (!r || !r->ok()) return "";
  return std::move(r->out);
}

std::vector<std::string> uciNetworkNames(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value) {
      // List entries are kept whole and those that are not text are skipped; only the plain text
      // form is split, so "lan guest" gives two names.
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  } else if (value.is_string()) {
    for (auto word : splitFields(value.get_ref<const std::string&>())) out.emplace_back(word);
  }
  return out;
}

std::vector<OpenWrtInterface> parseInterfaceDump(std::string_view dump) {
  std::vector<OpenWrtInterface> out;
  auto doc = jsonf::parse(dump);
  if (!doc || !doc->is_object()) return {};
  const Json* list = jsonf::member(*doc, "interface");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return {};
  for (const auto& v : *list) {
    OpenWrtInterface i;
    // Returns an empty list rather than out, so interfaces read before the bad entry are dropped
    // as well.
    if (!readInterface(v, i)) return {};
    out.push_back(std::move(i));
  }
  return out;
}

LANDeviceScope openWrtLANScope(std::string_view dump, std::string_view dhcp, std::string_view zones,
                               const std::vector<SystemInterface>& interfaces) {
  // "lan" is in the set from the start, so that network counts even when both uci answers are
  // empty.
  std::set<std::string, std::less<>> lan{"lan"}, wan;

  if (auto doc = jsonf::parse(zones)) {
    if (auto sections = uciSections(*doc)) {
      for (const Json* zone : *sections) {
        std::string name = textOption(*zone, "name");
        const Json* network = jsonf::member(*zone, "network");
        if (!network) continue;
        // Zone names match in any letter case. Zones with other names add nothing here; their
        // networks can still enter through the dhcp sections below.
        if (equalFoldASCII(name, "wan")) {
          for (auto& n : uciNetworkNames(*network)) wan.insert(std::move(n));
        } else if (equalFoldASCII(name, "lan")) {
          for (auto& n : uciNetworkNames(*network)) lan.insert(std::move(n));
        }
      }
    }
  }

  if (auto doc = jsonf::parse(dhcp)) {
    if (auto sections = uciSections(*doc)) {
      for (const Json* section : *sections) {
        std::string iface = textOption(*section, "interface");
        // A section with ignore set to "1" is one dnsmasq does not serve, so it does not make its
        // network part of the LAN.
        if (iface.empty() || textOption(*section, "ignore") == "1") continue;
        lan.insert(std::move(iface));
      }
    }
  }

  auto dumped = parseInterfaceDump(dump);
  LANDeviceScope scope;
  for (const auto& i : dumped) {
    // Exclusion wins: a network served by dhcp but also listed in a wan zone stays out, which is
    // why both sets must be complete before this loop.
    if (!i.up || !lan.contains(i.name) || wan.contains(i.name)) continue;
    if (i.name.starts_with("wan") || i.name.starts_with("wwan")) continue;
    // The addresses sit on the layer 3 device, which can differ from device; the latter is used
    // only when the dump names no other.
    const std::string& device = i.l3Device.empty() ? i.device : i.l3Device;
    for (const auto& a : i.addresses) scope.add(device, a.address + "/" + std::to_string(a.mask));
  }

  // Without netifd (ubus missing or silent) the usual LAN bridge stands in.
  // A dump that lists interfaces but no LAN one that is up means there is
  // no LAN to speak of, not that the dump failed.
  if (scope.empty() && dumped.empty()) {
    // A malformed dump also leads here, because parseInterfaceDump answers it with an empty list.
    for (const auto& i : interfaces) {
      if (!i.up || (i.name != "br-lan" && i.name != "lan")) continue;
      for (const auto& a : i.addresses) scope.add(i.name, a);
    }
  }
  return scope;
}

std::vector<DeviceGroupMember> getOpenWrtLANDevices(const Env& env) {
  auto interfaces = listNetInterfaces();
  // The three calls run one after another, so a hung ubusd can hold the caller for three timeouts,
  // about 6 seconds.
  std::string dump = ubusLANRead(env, "network.interface", "dump", "");
  std::string dhcp = ubusLANRead(env, "uci", "get", kDHCPSections);
  std::string zones = ubusLANRead(env, "uci", "get", kFirewallZones);
  LANDeviceScope scope = openWrtLANScope(dump, dhcp, zones, interfaces);

  std::string leases = readFile(env.fixed(kDHCPLeasesPath)).value_or("");
  std::string arp = readFile(env.system(kARPTablePath)).value_or("");
  // dnsmasq records lease expiry in Unix seconds, so the current time is passed in the same unit.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(env.clock().now().time_since_epoch()).count();
  return collectOpenWrtLANDevices(leases, arp, scope, now);
}

}  // namespace korb
