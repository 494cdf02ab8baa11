// The ubus stand-in (tests/support/openwrt-bin/ubus) on PATH for the life of
// the object, answering from one fixture folder of tests/fixtures/ubus.
// Header-only: TANDU_SOURCE_DIR is defined for the test binaries alone.
#pragma once

#include <cstdlib>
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

  // "" answers, "sleep" hangs, "fail" refuses.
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

}  // namespace korb::testing
