// The ubus stand-in (tests/support/openwrt-bin/ubus) on PATH for the life of
// the object, answering from one fixture folder of tests/fixtures/ubus; and
// a router's firewall zones and networks written for it, for a service
// binary a test runs in a namespace of its own.
// Header-only: TANDU_SOURCE_DIR is defined for the test binaries alone.
#pragma once

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/test_support.h"

namespace korb::testing {

class UbusStandIn {
 public:
  explicit UbusStandIn(const std::string& scenario = "router") {
    save("PATH");
    save("TANDU_UBUS_FIXTURES");
    save("TANDU_UBUS_MODE");
    save("TANDU_UBUS_LOG");
    const char* path = std::getenv("PATH");
    std::string bin = std::string(TANDU_SOURCE_DIR) + "/tests/support/openwrt-bin";
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("TANDU_UBUS_FIXTURES", (std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/ubus/" + scenario).c_str(), 1);
    ::setenv("TANDU_UBUS_LOG", log_.file("calls").c_str(), 1);
    ::unsetenv("TANDU_UBUS_MODE");
  }
  ~UbusStandIn() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  UbusStandIn(const UbusStandIn&) = delete;
  UbusStandIn& operator=(const UbusStandIn&) = delete;

  // "" answers, "sleep" hangs, "fail" refuses, "slow" answers after 3 s.
  void mode(const std::string& m) const { ::setenv("TANDU_UBUS_MODE", m.c_str(), 1); }

  // The argument lines of the calls so far (and "pid N" of a sleeping one).
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(log_.file("calls")).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  TempDir log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A firewall zone as `ubus call uci get {"config":"firewall","type":"zone"}`
// gives it.
struct UbusZone {
  std::string name;
  std::vector<std::string> networks;
  bool masq = false;
  // Raw devices of the zone, beside its networks.
  std::vector<std::string> devices;
  // uci gives a list option as a list, or as one text of words when it was
  // written as an option.
  bool networksAsText = false;
};

// Writes a router's configuration for the stand-in into dir: its zones,
// and its logical networks (name, device), whose dump the stand-in builds
// from the live interfaces of the namespace it is called in.
inline void writeUbusRouter(const std::string& dir, const std::vector<UbusZone>& zones,
                            const std::vector<std::pair<std::string, std::string>>& networks) {
  nlohmann::json values = nlohmann::json::object();
  int index = 0;
  for (const auto& z : zones) {
    const std::string section = "cfg0" + std::to_string(++index) + "dc81";
    nlohmann::json zone = {{".anonymous", true}, {".type", "zone"},     {".name", section},
                           {".index", index},    {"name", z.name},      {"input", "ACCEPT"},
                           {"output", "ACCEPT"}, {"forward", "REJECT"}, {"masq", z.masq ? "1" : "0"}};
    if (z.networksAsText) {
      std::string words;
      for (const auto& n : z.networks) words += (words.empty() ? "" : " ") + n;
      zone["network"] = words;
    } else if (!z.networks.empty()) {
      zone["network"] = z.networks;
    }
    if (!z.devices.empty()) zone["device"] = z.devices;
    values[section] = zone;
  }
  std::string devices;
  for (const auto& [name, device] : networks) devices += name + " " + device + "\n";
  (void)makeDirs(dir);
  (void)writeFile(dir + "/uci.firewall.json", nlohmann::json{{"values", values}}.dump(1, '\t') + "\n", 0644);
  (void)writeFile(dir + "/network.devices", devices, 0644);
}

// Sets how the stand-in answering from dir behaves from its next call on
// ("" answers, else as UbusStandIn::mode), for a service already running.
inline void setUbusMode(const std::string& dir, const std::string& mode) {
  (void)writeFile(dir + "/mode", mode + "\n", 0644);
}

// What a service's environment needs for the stand-in answering from dir:
// the stand-in ahead on PATH and the folder.
inline std::map<std::string, std::string> ubusEnvironment(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return {{"PATH", std::string(TANDU_SOURCE_DIR) + "/tests/support/openwrt-bin:" + (path ? path : "/usr/bin:/bin")},
          {"TANDU_UBUS_FIXTURES", dir}};
}

}  // namespace korb::testing
