// What a node test through a throw-away engine needs whichever engine it is:
// the engine and its configuration file gone when the test ends, and the
// exit address looked up through the engine's local proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/engine/engine_process.h"

namespace korb {

// Owns the test's configuration file from construction and its engine from
// adopt: whatever way the test ends, neither outlives it.
class NodeTestRun {
 public:
  explicit NodeTestRun(std::string configFile) : configFile_(std::move(configFile)) {}
  NodeTestRun(const NodeTestRun&) = delete;
  NodeTestRun& operator=(const NodeTestRun&) = delete;
  ~NodeTestRun();

  const std::string& configFile() const { return configFile_; }
  void adopt(std::shared_ptr<EngineProcess> process) { process_ = std::move(process); }
  // Returns once the adopted engine takes connections on addr: a fixed
  // settle time gives false failures on a slow router and wastes time on a
  // fast one. Fails when the engine ends first, timeout passes or cancel
  // (may be null) fires.
  Status waitListening(const std::string& addr, std::chrono::milliseconds timeout, const StopSignal* cancel);

 private:
  std::string configFile_;
  std::shared_ptr<EngineProcess> process_;
};

struct ExitProbe {
  Result<std::string> ip;  // as fetchTestExitIP gives it
  int64_t latencyMs = 0;   // how long the lookup took, failed or not
};

// Asks the endpoints in turn through proxy ("socks5://…" or "http://…"),
// each request bounded by timeout and ended by cancel (may be null).
ExitProbe probeExitThrough(const std::string& proxy, std::chrono::seconds timeout,
                           const std::vector<std::string>& endpoints, const StopSignal* cancel = nullptr);

}  // namespace korb
