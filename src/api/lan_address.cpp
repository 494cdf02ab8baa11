#include "api/lan_address.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/net_lookup.h"
#include "base/strings.h"

namespace korb {
namespace {

constexpr const char* kFallbackLANIP = "192.168.1.1";

// The address of an "address/prefix" text of the interface list, or of a
// client's address text; IPv4-mapped IPv6 counts as IPv4.
std::optional<IPAddress> addressOf(std::string_view text) {
  auto ip = IPAddress::parse(text.substr(0, text.find('/')));
  if (!ip) return std::nullopt;
  return ip->isIPv4Like() ? ip->toIPv4() : *ip;
}

bool isLoopback(const IPAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  static const IPAddress kLoopback6 = *IPAddress::parse("::1");
  return ip == kLoopback6;
}

}  // namespace

std::string getLANIP(const std::vector<SystemInterface>& interfaces) {
  for (const auto& i : interfaces) {
    if (i.name != "br-lan") continue;
    for (const auto& a : i.addresses) {
      if (auto ip = addressOf(a); ip && !ip->v6) return ip->text();
    }
  }
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    for (const auto& a : i.addresses) {
      if (auto ip = addressOf(a); ip && !ip->v6 && !isLoopback(*ip)) return ip->text();
    }
  }
  return kFallbackLANIP;
}

bool isRouterOrLANClient(std::string_view ip, const std::vector<SystemInterface>& interfaces) {
  auto client = addressOf(ip);
  if (!client) return false;
  if (isLoopback(*client)) return true;
  for (const auto& i : interfaces) {
    for (const auto& a : i.addresses) {
      if (addressOf(a) == client) return true;
    }
  }
  return ipInNets(ip, getLANIPv4Nets(interfaces));
}

std::string readLANDomain(const Env& env) {
  Command cmd;
  cmd.argv = {"ubus", "call", "uci", "get", R"({"config":"dhcp","type":"dnsmasq"})"};
  cmd.timeout = std::chrono::seconds(2);
  auto result = env.commands().run(cmd);
  if (!result || !result->ok()) return "lan";
  auto doc = nlohmann::json::parse(result->out, nullptr, false);
  if (!doc.is_object() || !doc.contains("values") || !doc["values"].is_object()) return "lan";
  for (const auto& [name, section] : doc["values"].items()) {
    if (!section.is_object()) continue;
    auto it = section.find("domain");
    if (it != section.end() && it->is_string() && !it->get<std::string>().empty()) {
      return asciiLower(it->get<std::string>());
    }
  }
  return "lan";
}

}  // namespace korb
