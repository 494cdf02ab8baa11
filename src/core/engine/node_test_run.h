// What a node test through a throw-away engine needs whichever engine it is:
// the engine started on a port that is free for it, the engine and its
// configuration file gone when the test ends, the engine's own words when it
// would not come up, and the exit address looked up through its local proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/engine_process.h"

namespace korb {

// Owns the test's configuration file from construction and its engine from
// adopt: whatever way the test ends, neither outlives it.
class NodeTestRun {
 public:
  NodeTestRun(std::string configFile, int port)
      : configFile_(std::move(configFile)), port_(port), output_(std::make_shared<LogTail>()) {}
  NodeTestRun(const NodeTestRun&) = delete;
  NodeTestRun& operator=(const NodeTestRun&) = delete;
  ~NodeTestRun();

  const std::string& configFile() const { return configFile_; }
  int port() const { return port_; }
  // Where the engine's standard output and error go.
  const std::shared_ptr<LogTail>& output() const { return output_; }
  void adopt(std::shared_ptr<EngineProcess> process) { process_ = std::move(process); }

  // Returns once the adopted engine takes connections on its port: a fixed
  // settle time gives false failures on a slow router and wastes time on a
  // fast one. Fails when the engine ends first or its output shows
  // listenerFailed (an engine that runs on without its inbound), when
  // timeout passes, or when cancel (may be null) fires.
  Status waitListening(std::string_view listenerFailed, std::chrono::milliseconds timeout, const StopSignal* cancel);
  // The engine ended, or said its inbound failed, before it listened.
  bool endedEarly() const { return endedEarly_; }

 private:
  std::string configFile_;
  int port_;
  std::shared_ptr<LogTail> output_;
  std::shared_ptr<EngineProcess> process_;
  bool endedEarly_ = false;
};

// How an adapter runs its test engine.
struct TestEngineLaunch {
  std::string name;      // the launcher's name for it ("Xray-test")
  std::string nodeName;  // for the log line of a second try
  // Writes the engine's file for a port; gives its path.
  std::function<Result<std::string>(int port)> writeConfig;
  // The command that runs the file (its output is set here).
  std::function<EngineCommand(const std::string& file)> command;
  // A line the engine prints when its inbound cannot listen but it runs on.
  std::string listenerFailed;
  // Texts of the file that the engine's words must not carry into the log.
  std::vector<std::string> secrets;
};

// Why no test engine listens, for the adapter's own failure line.
enum class TestEngineStage { Write, Start, Listen };
struct TestEngineFailure {
  TestEngineStage stage;
};

// Starts the test engine on a port free for it (allocateLocalTestPort),
// chosen here so that the caller holds whatever slot the test needs first,
// and waits until it listens. An engine that ends before it listens (its
// port taken between the choice and its bind) gets one more start on a new
// port. A failure carries a TestEngineFailure and, when the engine said
// anything, the last lines of what it said (engineOutputTail).
Result<std::unique_ptr<NodeTestRun>> startTestEngine(const Env& env, const TestEngineLaunch& launch,
                                                     std::chrono::milliseconds readyTimeout, const StopSignal* cancel);

// The last lines of an engine's output for a log line: at most a few
// lines and a few hundred bytes, each of secrets shown as "***", control
// characters escaped; "" when nothing but blanks was said.
std::string engineOutputTail(std::string_view output, const std::vector<std::string>& secrets);

// The texts of a node's entries in a test file (outbounds, proxies) that
// may name or open the node: every string but those of keys that only say
// what kind of thing it is (a protocol, a network, a cipher, a tag).
std::vector<std::string> nodeTestSecrets(const nlohmann::json& entries);

struct ExitProbe {
  Result<std::string> ip;  // as fetchTestExitIP gives it
  int64_t latencyMs = 0;   // how long the lookup took, failed or not
};

// Asks the endpoints in turn through proxy ("socks5://…" or "http://…"),
// each request bounded by timeout and ended by cancel (may be null).
ExitProbe probeExitThrough(const std::string& proxy, std::chrono::seconds timeout,
                           const std::vector<std::string>& endpoints, const StopSignal* cancel = nullptr);

}  // namespace korb
