// The start of an engine, alike for Xray and mihomo: write the file, run it,
// and when it does not come to listen, learn why and try again without what
// the engine could not take (a geo category the router's geodata lacks, a
// node it refuses, a geodata file it could not read); past that, run the
// file of the last start that ran, so that the devices stay online. What
// one engine does otherwise (its command and readiness address, its words,
// how it says it refused its file, the steps before a start) comes in as
// parameters; fixing the start here fixes it for both engines.
//
// The kernel's guard of the LAN HTTP proxy is judged here too, once for
// every file a start may run: while it does not stand, no file that opens
// the proxy to other hosts runs, be it the new one or the kept one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/engine/engine_document.h"
#include "core/engine/engine_memory.h"
#include "core/engine/engine_process.h"
#include "core/engine/engine_slot.h"
#include "core/engine/kernel.h"
#include "core/engine/left_out_nodes.h"
#include "core/engine/locked_value.h"

namespace korb {

// The texts of one engine's start, as its log and its errors word them.
// Lines without a format of their own here begin with logTag.
struct EngineStartWords {
  std::string logTag;       // "[Xray]"
  std::string processName;  // "Xray": the launcher's name of the child
  std::string spawnFailed;  // %w: why the child could not be started
  std::string runFailed;    // %v: the readiness error, %s: the engine's output
  std::string geoSkipped;   // %v: the categories a start that runs did without
  std::string geoRetry;     // %s: the category, %d: the retry's number
  std::string geoTooMany;   // the error once the retries are spent
  std::string geoTooManyWhy;
};

// How far a start goes leaving out the geo categories the engine names.
struct GeoRetryPolicy {
  // Retries; the one that reaches it ends the search.
  int limit = 0;
  // A category named again, although left out already, ends the search;
  // otherwise it costs one more retry like any other.
  bool repeatEnds = false;
};

// What writing one attempt's file reports.
struct WrittenEngineFile {
  std::vector<std::string> lostExits;  // as EngineDocument::lostExits
  std::vector<uint32_t> entryNodes;    // as EngineDocument::entryNodes, where the engine counts them
};

// One engine, as its start needs it. The functions are called on the
// starting thread only, under the lifecycle lock.
struct EngineStartSteps {
  EngineStartWords words;
  GeoRetryPolicy geoRetries;
  EnvPtr env;
  // The adapter's child: each run is kept there.
  EngineSlot* slot = nullptr;
  std::chrono::milliseconds readyTimeout{0};
  std::chrono::milliseconds refusalSearchLimit = kRefusalSearchLimit;

  // Before the first attempt: the stop of what runs and whatever the engine
  // needs in place. Its error ends the start as it is.
  std::function<Status(const CallContext&)> prepare;
  // Stops the adapter's child.
  std::function<void()> stop;
  // The engine's own file and its executable, under the root.
  std::function<std::string()> configFile;
  std::function<std::string()> binary;
  // Writes the engine's file; its error ends the start as it is.
  std::function<Status(const EngineConfigInputs&, WrittenEngineFile&)> writeFile;
  std::function<EngineCommand(const std::string& file, std::shared_ptr<LogTail> output)> command;
  // What answers once the engine is ready.
  std::function<std::string()> readyAddress;
  // Whether a run that ended so refused its file in the engine's own words.
  std::function<bool(std::optional<int> exitStatus, std::string_view output)> refusedItsFile;
  // The node a refusal of the file names, if any.
  std::function<std::optional<EngineRefusal>(std::string_view output, const std::vector<ProxyNode>& nodes,
                                             const WrittenEngineFile& written)>
      refusedNode;
  // Optional: whether the entry refusedNode found is truly the node's, for
  // an engine whose words could also mean something else of the file.
  std::function<bool(const std::string& file, std::string_view output, const CallContext&)> refusalIsTheNodes;
  // Optional: fetches again, once per start, the geodata files the output
  // says the engine could not read; true when one was replaced.
  std::function<bool(std::string_view output, const CallContext&)> refetchGeoData;
};

class EngineStarter {
 public:
  explicit EngineStarter(EngineStartSteps steps) : steps_(std::move(steps)) {}

  // The LAN HTTP proxy asked for the next start, and whether the kernel's
  // guard stands for it (not known to stand until said).
  void setHttpProxy(std::optional<HttpProxy> setting) { httpProxy_.set(std::move(setting)); }
  void setLanGuard(bool stands) { lanGuard_.store(stands); }

  // Kernel::StartWithRetry for this engine.
  Status start(const std::vector<ProxyNode>& nodes, const Policy* policy, const std::vector<DeviceGroup>& groups,
               const PolicyMap& policies, const std::vector<NodeGroup>& nodeGroups, const CallContext& ctx);

  // What the last start could not give as asked (StartNoticeReporter).
  std::string notice() const { return notice_.get(); }
  // The LAN HTTP proxy the file the last start ran holds, as
  // lanProxyOfFile gives it; none after a start that ran nothing.
  std::optional<HttpProxy> runningHttpProxy() const { return lanProxyOfFile(running_.get()); }

 private:
  // Runs file as the adapter's child and waits for it to be ready.
  Result<EngineAttempt> run(const std::string& file, std::shared_ptr<LogTail> output, const CallContext& ctx);
  // After a start that could not run the new file (failed, for why): the
  // file of the last start that ran, when there is one, the guard allows
  // it, and it runs. refusedFile: the engine refused the new file in its
  // own words.
  Status runLastFile(Error failed, std::string why, bool refusedFile, bool guarded, const CallContext& ctx);

  EngineStartSteps steps_;
  LockedValue<std::optional<HttpProxy>> httpProxy_;
  std::atomic<bool> lanGuard_{false};
  LockedValue<std::string> notice_;
  // The LAN HTTP proxy setting of the file the engine runs: the new file's,
  // or the kept file's after a fall back on it.
  LockedValue<std::optional<HttpProxy>> running_;
  RefusedNodes refused_;
  LastRunFile lastRun_;
};

}  // namespace korb
