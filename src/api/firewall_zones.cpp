/*
 * Sorts the devices of the router's firewall zones into two lists, inside and outside. The reader
 * runs two ubus commands one after the other under a single deadline and hands both texts to the
 * parser, which needs no process or clock and can be called with texts alone. The parser first
 * maps each network name to its devices from the interface dump, then walks the zones, picks a
 * side for each and adds its devices there. Failures of either stage carry a ZoneReadFailure, so
 * callers can tell causes apart without reading the text.
 */
#include "api/firewall_zones.h"

#include <algorithm>
#include <map>

#include "base/json_fields.h"
#include "base/json_reader.h"
#include "base/strf.h"
#include "base/strings.h"
#include "base/text_fields.h"

namespace korb {
namespace {

using Json = nlohmann::json;

constexpr const char* kZonesMessage = R"({"config":"firewall","type":"zone"})";
// A router has a handful of zones and a few dozen interfaces; past these
// the rest of an answer is not read.
constexpr size_t kMaxZones = 256;
constexpr size_t kMaxInterfaces = 1024;
constexpr size_t kMaxAnswer = 1 << 20;

// uci writes booleans in any of these forms.
bool uciTrue(const Json* v) {
  // An absent option counts as off, and so does a JSON boolean or number, since only strings are
  // compared.
  if (!v || !v->is_string()) return false;
  const std::string value = asciiLower(v->get<std::string>());
  return value == "1" || value == "on" || value == "true" || value == "yes" || value == "enabled";
}

// A list option, or a text option of words: uci gives either.
std::vector<std::string> uciList(const Json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
    }
  } else if (v->is_string()) {
    // A text such as "lan guest" gives two entries, just as the array form would.
    for (auto word : splitFields(v->get_ref<const std::string&>())) out.emplace_back(word);
  }
  return out;
}

std::unexpected<Error> failure(ZoneReadFailure kind, std::string text) {
  return fail(Error(std::move(text)).withDetail(kind));
}

void addOnce(std::vector<std::string>& list, std::string name) {
  if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

struct NetworkDevices {
  std::string l3Device, device;
};

Result<std::map<std::string, NetworkDevices>> dumpedNetworks(std::string_view answer) {
  jsonf::ReadOptions o;
  // The top object, its list, each entry.
  o.keep = [](int depth, std::string_view key) {
    // "interface" is kept at two depths: at 1 it is the list itself, at 3 the name inside an
    // entry.
    return depth == 1 ? key == "interface"
                      : depth == 3 && (key == "interface" || key == "device" || key == "l3_device");
  };
  auto doc = jsonf::readText(answer, o);
  if (!doc) return failure(ZoneReadFailure::DumpAnswer, strf("接口列表无法解析: %v", doc.error()));
  const Json* list = doc->is_object() ? jsonf::member(*doc, "interface") : nullptr;
  if (!list || !list->is_array()) return failure(ZoneReadFailure::DumpAnswer, "接口列表无法解析: 没有 interface 列表");
  std::map<std::string, NetworkDevices> out;
  for (const auto& entry : *list) {
    if (out.size() >= kMaxInterfaces) break;
    const std::string name = jsonf::text(jsonf::at(entry, "interface"));
    if (name.empty()) continue;
    // For a repeated name emplace keeps the first entry. Either device may be empty here; addOnce
    // drops it later.
    out.emplace(name,
                NetworkDevices{jsonf::text(jsonf::at(entry, "l3_device")), jsonf::text(jsonf::at(entry, "device"))});
  }
  return out;
}

}  // namespace

bool zoneDeviceMatches(std::string_view entry, std::string_view device) {
  if (entry.empty() || device.empty()) return false;
  if (entry.back() == '+' || entry.back() == '*') {
    // "tun+" becomes "tun" and matches "tun0" as well as "tun" itself; a lone "+" becomes empty
    // and matches every non-empty device.
    entry.remove_suffix(1);
    return device.starts_with(entry);
  }
  return entry == device;
}

Result<FirewallZones> firewallZonesOf(std::string_view zonesAnswer, std::string_view dumpAnswer) {
  jsonf::ReadOptions o;
  // The top object, "values", each section.
  o.keep = [](int depth, std::string_view key) {
    if (depth == 1) return key == "values";
    // Section names are not known beforehand, so all of them pass here and the filter works on
    // their options below.
    if (depth == 2) return true;
    return depth == 3 && (key == "name" || key == "network" || key == "device" || key == "masq" || key == "masq6");
  };
  auto zones = jsonf::readText(zonesAnswer, o);
  if (!zones) return failure(ZoneReadFailure::ZonesAnswer, strf("防火墙区域无法解析: %v", zones.error()));
  const Json* values = zones->is_object() ? jsonf::member(*zones, "values") : nullptr;
  if (!values || !values->is_object()) return failure(ZoneReadFailure::ZonesAnswer, "防火墙区域无法解析: 没有 values");
  auto networks = dumpedNetworks(dumpAnswer);
  // Passed on unchanged, because dumpedNetworks has already attached the failure kind.
  if (!networks) return fail(networks.error());

  FirewallZones out;
  size_t seen = 0;
  for (const auto& [section, zone] : values->items()) {
    if (!zone.is_object()) continue;
    // Only objects count. The 257th ends the walk, and the zones gathered so far are still
    // returned.
    if (++seen > kMaxZones) break;
    const bool outside = uciTrue(jsonf::member(zone, "masq")) || uciTrue(jsonf::member(zone, "masq6")) ||
                         equalFoldASCII(jsonf::text(jsonf::at(zone, "name")), "wan");
    // Duplicates are checked within the chosen side only, so a device named by zones of both kinds
    // ends up in both lists.
    std::vector<std::string>& side = outside ? out.outside : out.inside;
    for (const auto& network : uciList(jsonf::member(zone, "network"))) {
      auto it = networks->find(network);
      // A network the dump does not list adds no device, yet its zone still counts as seen.
      if (it == networks->end()) continue;
      addOnce(side, it->second.l3Device);
      addOnce(side, it->second.device);
    }
    for (auto& device : uciList(jsonf::member(zone, "device"))) {
      // A negated entry excludes a device from the zone; it names none.
      if (!device.starts_with("!")) addOnce(side, std::move(device));
    }
  }
  // Zones without devices count too, so a successful result may hold two empty lists.
  if (seen == 0) return failure(ZoneReadFailure::NoZone, "防火墙配置中没有区域");
  return out;
}

Result<FirewallZones> readFirewallZones(const Env& env, const StopSignal* cancel, std::chrono::milliseconds bound) {
  // The second call gets what the first left.
  const auto due = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(bound, kZoneReadBound);
  auto ask = [&](std::vector<std::string> argv) -> Result<std::string> {
    // Whole milliseconds, cut down: with less than one left this is zero and no command is
    // started. With 8 s in all and 3 s spent on the first call, the second gets 5 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail("context deadline exceeded");
    Command c;
    c.argv = std::move(argv);
    c.timeout = left;
    c.outputLimit = kMaxAnswer;
    c.cancel = cancel;
    auto r = env.commands().run(c);
    if (!r) return fail(r.error());
    // The command ran but did not succeed: its error text is joined with at most 200 bytes of its
    // stderr, to keep the message short.
    if (!r->ok()) {
      return fail(
          strf("%s: %s", r->errorText(), trimASCIISpace(r->err.substr(0, std::min<size_t>(r->err.size(), 200)))));
    }
    return std::move(r->out);
  };
  auto zones = ask({"ubus", "call", "uci", "get", kZonesMessage});
  if (!zones) return failure(ZoneReadFailure::ZonesCall, strf("ubus 读取防火墙区域失败: %v", zones.error()));
  auto dump = ask({"ubus", "call", "network.interface", "dump"});
  if (!dump) return failure(ZoneReadFailure::DumpCall, strf("ubus 读取网络接口失败: %v", dump.error()));
  return firewallZonesOf(*zones, *dump);
}

}  // namespace korb
