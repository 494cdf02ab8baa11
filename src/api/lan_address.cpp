#include "api/lan_address.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/json_reader.h"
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

// Whether ip lies in the network of an interface's "address/prefix".
bool inSubnet(const IPAddress& ip, std::string_view cidr) {
  auto net = addressOf(cidr);
  if (!net || net->v6 != ip.v6) return false;
  const size_t slash = cidr.find('/');
  const int width = ip.v6 ? 128 : 32;
  int prefix = width;
  if (slash != std::string_view::npos) {
    auto p = parseDecimalInt(cidr.substr(slash + 1));
    if (!p || *p < 0) return false;
    prefix = static_cast<int>(std::min<int64_t>(*p, width));
  }
  // An IPv4-mapped interface address keeps its prefix in IPv6 terms.
  if (!ip.v6 && prefix > 32) prefix -= 96;
  for (int bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((ip.bytes[bit / 8] & mask) != (net->bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool isOwnAddress(const IPAddress& ip, const std::vector<SystemInterface>& interfaces) {
  for (const auto& i : interfaces) {
    for (const auto& a : i.addresses) {
      if (addressOf(a) == ip) return true;
    }
  }
  return false;
}

std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

void addOnce(std::vector<std::string>& names, std::string name) {
  if (name != "lo" && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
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

std::optional<std::vector<std::string>> readDefaultRouteInterfaces(const Env& env) {
  auto v4 = readFile(env.system("/proc/net/route"));
  auto v6 = readFile(env.system("/proc/net/ipv6_route"));
  if (!v4 && !v6) return std::nullopt;
  std::vector<std::string> out;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask …
  for (std::string_view line : splitOn(v4 ? std::string_view(*v4) : std::string_view(), '\n')) {
    auto f = fieldsOf(line);
    if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000") addOnce(out, f[0]);
  }
  // Destination PrefixLen Source PrefixLen NextHop Metric RefCnt Use Flags Iface
  for (std::string_view line : splitOn(v6 ? std::string_view(*v6) : std::string_view(), '\n')) {
    auto f = fieldsOf(line);
    if (f.size() >= 10 && f[1] == "00" && f[0] == std::string(32, '0')) addOnce(out, f[9]);
  }
  return out;
}

bool isInnerClient(std::string_view ip, const std::vector<SystemInterface>& interfaces,
                   const std::optional<std::vector<std::string>>& wan) {
  auto client = addressOf(ip);
  if (!client) return false;
  if (isLoopback(*client) || isOwnAddress(*client, interfaces)) return true;
  if (!wan) return ipInNets(ip, getLANIPv4Nets(interfaces));
  for (const auto& i : interfaces) {
    if (std::find(wan->begin(), wan->end(), i.name) != wan->end()) continue;
    for (const auto& a : i.addresses) {
      if (inSubnet(*client, a)) return true;
    }
  }
  return false;
}

std::vector<std::string> hostsFileNames(std::string_view hostsText, const std::vector<SystemInterface>& interfaces) {
  std::vector<std::string> out;
  for (std::string_view line : splitOn(hostsText, '\n')) {
    line = line.substr(0, line.find('#'));
    auto f = fieldsOf(line);
    if (f.size() < 2) continue;
    auto ip = addressOf(f[0]);
    if (!ip || !(isLoopback(*ip) || isOwnAddress(*ip, interfaces))) continue;
    for (size_t k = 1; k < f.size(); ++k) {
      std::string name = asciiLower(f[k]);
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
  }
  return out;
}

std::string readLANDomain(const Env& env) {
  Command cmd;
  cmd.argv = {"ubus", "call", "uci", "get", R"({"config":"dhcp","type":"dnsmasq"})"};
  cmd.timeout = std::chrono::seconds(2);
  auto result = env.commands().run(cmd);
  if (!result || !result->ok()) return "lan";
  // Only each section's "domain" is read.
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) {
    return depth == 1 ? key == "values" : depth == 2 || (depth == 3 && key == "domain");
  };
  auto doc = jsonf::readText(result->out, o);
  if (!doc || !doc->is_object() || !doc->contains("values") || !(*doc)["values"].is_object()) return "lan";
  for (const auto& [name, section] : (*doc)["values"].items()) {
    if (!section.is_object()) continue;
    auto it = section.find("domain");
    if (it != section.end() && it->is_string() && !it->get<std::string>().empty()) {
      return asciiLower(it->get<std::string>());
    }
  }
  return "lan";
}

}  // namespace korb
