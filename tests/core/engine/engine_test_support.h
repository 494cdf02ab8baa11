// Helpers shared by the engine tests of this folder.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/scripted_runner.h"

namespace korb::testing {

// This test binary: run with TANDU_ENGINE_TEST_HELPER set it becomes one of
// the helper programs of engine_child_helper.cpp instead of running tests.
std::string selfExe();

// A scripted runner whose PATH search knows only what the test says, so the
// machine's own programs (an installed xray, a package manager) never leak
// into a test about finding engines.
class SandboxRunner : public ScriptedRunner {
 public:
  void onPath(const std::string& name, std::string path) { found_[name] = std::move(path); }
  std::optional<std::string> lookPath(const std::string& name) override {
    ++pathLookups;
    if (auto it = found_.find(name); it != found_.end()) return it->second;
    return std::nullopt;
  }
  int pathLookups = 0;

 private:
  std::map<std::string, std::string> found_;
};

}  // namespace korb::testing
