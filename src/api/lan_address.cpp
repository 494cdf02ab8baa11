/*
 * Finds the names and the address by which the LAN knows the router. getLANIP and hostsFileNames
 * work purely on the data passed in, while readLANDomain runs a ubus command and may block for its
 * timeout. The two that must give a single answer fall back to a default instead of reporting an
 * error.
 */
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
  // Without a slash, find gives npos and substr keeps the whole text, so bare client addresses
  // work too.
  auto ip = IPAddress::parse(text.substr(0, text.find('/')));
  if (!ip) return std::nullopt;
  return ip->isIPv4Like() ? ip->toIPv4() : *ip;
}

bool isLoopback(const IPAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  static const IPAddress kLoopback6 = *IPAddress::parse("::1");
  return ip == kLoopback6;
}

bool isOwnAddress(const IPAddress& ip, const std::vector<SystemInterface>& interfaces) {
  for (const auto& i : interfaces) {
    for (const auto& a : i.addresses) {
      // An entry that does not parse yields an empty optional, which never equals ip.
      if (addressOf(a) == ip) return true;
    }
  }
  return false;
}

// Splits on runs of any whitespace, so tabs and a trailing carriage return leave no empty or dirty
// fields.
std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

}  // namespace

// The first IPv4 address of br-lan wins even while that bridge is down. Only without one does the
// second pass take the first non-loopback IPv4 address of a link that is up, in list order.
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

std::vector<std::string> hostsFileNames(std::string_view hostsText, const std::vector<SystemInterface>& interfaces) {
  std::vector<std::string> out;
  for (std::string_view line : splitOn(hostsText, '\n')) {
    line = line.substr(0, line.find('#'));
    auto f = fieldsOf(line);
    if (f.size() < 2) continue;
    auto ip = addressOf(f[0]);
    // Lines for other hosts are skipped; only names that point at this router are collected.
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
  // Depth 1 admits "values", depth 2 every section name, and depth 3 only "domain". A key refused
  // at one level takes everything beneath it along.
  o.keep = [](int depth, std::string_view key) {
    return depth == 1 ? key == "values" : depth == 2 || (depth == 3 && key == "domain");
  };
  auto doc = jsonf::readText(result->out, o);
  if (!doc || !doc->is_object() || !doc->contains("values") || !(*doc)["values"].is_object()) return "lan";
  // The first section with a non-empty string domain decides; it is lowercased, as hostsFileNames
  // does with its names, so both compare alike.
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
