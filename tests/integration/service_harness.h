// The real service binary in a sandbox root and a network namespace of the
// test's own: its firewall set-up and clean-up, the engines it starts and
// their fixed ports all stay in the namespace, and 127.0.0.1 there is the
// router itself. What the sandbox holds besides config.json (an engine
// stand-in, OpenWrt's tools, the LuCI pages, a data file, more files) is
// chosen through the options; requests reach the service from inside the
// namespace with the LuCI pages' headers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

// How long a service told to stop may take to exit before a test calls it
// hung. A sanitizer build's exit (the leak check over every thread) on a
// busy machine takes seconds; the bound only has to tell a hang.
inline constexpr std::chrono::seconds kExitWait{60};

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// curl inside ns with the given extra arguments (the URL comes last): the
// status, headers and body; status 0 when curl failed.
CurlAnswer curlIn(const NetNamespace& ns, const std::vector<std::string>& args, const std::string& url);

struct ServiceOptions {
  // More keys of config.json; "api_port" is the harness's own.
  nlohmann::json config = nlohmann::json::object();
  // data.json as the service finds it; none when empty.
  std::string data;
  // This engine script at /usr/bin/xray (the stand-in runs Debian's v2ray
  // behind Xray's command lines), small geodata files, and the stand-in's
  // record of its runs at /spawns; none when empty.
  std::string xrayEngine;
  // The mihomo stand-in (v2ray behind mihomo's command lines and
  // controller) at /usr/bin/mihomo, small geodata files, and its record of
  // its runs at /spawns.
  bool mihomoEngine = false;
  // A file at /usr/bin/mihomo that runs nothing, so the mihomo engine counts
  // as installed.
  bool mihomoInstalled = false;
  // OpenWrt's ubus and opkg as stand-ins on the service's PATH; opkg can
  // install these packages.
  bool openWrtTools = false;
  std::vector<std::string> opkgPackages;
  // The LuCI view files the page routes fill in.
  bool luciPages = false;
  // More files under the root (absolute path, content), mode 0644.
  std::map<std::string, std::string> files;
  // Added to the service's environment.
  std::map<std::string, std::string> env;
  // The service runs through this command (setpriv …, a launcher) inside
  // the namespace; the service's path comes last.
  std::vector<std::string> prefix;
  // The service leads a process group of its own, so that killGroup() ends
  // it with everything it started that stayed in its group.
  bool ownProcessGroup = false;
  // Runs on the root before the service starts.
  std::function<void(const TempRoot&)> prepare;
  // Runs once the namespace exists, before the service starts: peers the
  // service needs can start in it and name themselves in the data file or
  // the service's environment (env holds the keys above already).
  std::function<void(const NetNamespace&, const TempRoot&, std::map<std::string, std::string>& env)> beforeStart;
  // Whether the harness starts the service and waits until it answers.
  // Tests of start-up itself start it with launch().
  bool start = true;
};

class ServiceHarness {
 public:
  // Any port: the namespace has nothing else listening. The phone page
  // listens on the next one.
  static constexpr int kPort = 19080;
  static const char* kDesktopPage;
  static const char* kMobilePage;

  explicit ServiceHarness(ServiceOptions options = {});
  ~ServiceHarness();
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  // Whether the namespace exists and (when the harness started it) the
  // service answers; problem() says why not.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Starts the service with these command-line arguments and returns at
  // once.
  ChildProcess& launch(const std::vector<std::string>& args = {});
  // Waits until the first run is over and both listeners answer; false
  // (with problem() saying why) when that does not come.
  bool waitReady();
  // Replaces config.json with these keys and the harness's "api_port".
  void writeConfig(const nlohmann::json& keys) const;
  // The sandbox's environment for the service, and a change to it before
  // launch().
  const std::map<std::string, std::string>& env() const { return env_; }
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // A request of the LuCI pages, sent by a client in the namespace.
  CurlAnswer call(const std::string& method, const std::string& path, const std::string& body = "") const;
  // curl in the namespace with the given extra arguments; the URL comes last.
  CurlAnswer curl(const std::vector<std::string>& args, const std::string& url) const;
  std::string url(const std::string& path, int port = 0) const;
  // The headers the LuCI pages send from http://127.0.0.1:port.
  std::vector<std::string> luciHeaders() const;
  // Logs in through the phone API and returns the token ("" on failure).
  std::string login(const std::string& user, const std::string& password) const;
  // The answer's body as JSON (discarded when it is none).
  static nlohmann::json json(const CurlAnswer& a);

  // data.json as the service last wrote it.
  nlohmann::json data() const;
  // Everything the service logged so far (its standard error), and the log
  // file, which ends before the last line.
  std::string log() const { return process_.stderrText(); }
  std::string logFile() const { return root_.read("/var/log/tandu-proxy.log"); }
  size_t logCount(const std::string& text) const;
  // PIDs of the engines the stand-in started so far, in order.
  std::vector<pid_t> enginePIDs() const;
  // The opkg stand-in's calls, a line each.
  std::string opkgCalls() const { return root_.read("/opkg.log"); }

  bool running();
  // Kills the service's process group (ownProcessGroup), as a crash or the
  // init system's stop would.
  void killGroup();
  ChildProcess& process() { return process_; }
  const TempRoot& root() const { return root_; }
  const NetNamespace& ns() const { return ns_; }
  int port() const { return kPort; }

 private:
  ServiceOptions options_;
  NetNamespace ns_;
  TempRoot root_;
  TempDir out_;
  std::map<std::string, std::string> env_;
  ChildProcess process_;
  bool launched_ = false;
  std::string problem_;
};

// The options of a router that runs: the Xray stand-in with a vmess node
// whose server is not there (the engine starts all the same), a device group
// of all devices using it, and OpenWrt's tools.
ServiceOptions runningRouter();

// Skips where no namespace can be made, and stops the test when the service
// did not come up.
#define START_OR_SKIP(svc)                               \
  if (!(svc).ns().ok()) GTEST_SKIP() << (svc).problem(); \
  ASSERT_TRUE((svc).ok()) << (svc).problem()

// The exit code, minus the signal number for a killed process, -1000 when
// it did not end.
int exitCode(std::optional<int> status);

}  // namespace korb::testing
