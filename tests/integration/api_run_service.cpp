/*
 * Sets up a sandbox root, starts the service inside the network namespace and talks to it over
 * HTTP with curl. The constructor does the whole start-up in order: files, namespace check,
 * environment, process, then two waits for readiness. A step that fails leaves its reason in
 * problem_ and returns early, so a test has to look at problem() before it relies on the API. The
 * helpers then read what the run leaves behind: the spawn list, the opkg log and the service's
 * stderr.
 */
#include "api_run_service.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "support/geodata.h"
#include "xray_test_env.h"

namespace korb::testing {

using namespace std::chrono_literals;

namespace {

// A vmess node whose server is not there: the engine starts all the same.
std::string storeWithOneNode() {
  nlohmann::json v = {{"v", "2"},
                      {"ps", "hk"},
                      {"add", "127.0.0.1"},
                      {"port", "9"},
                      {"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                      {"aid", "0"},
                      {"scy", "auto"},
                      {"net", "tcp"},
                      {"type", "none"},
                      {"host", ""},
                      {"path", ""},
                      {"tls", ""}};
  // The link carries the JSON above in base64, and outbound_tag is the name by which the group
  // below picks this node.
  nlohmann::json node = {{"id", 1},
                         {"name", "香港"},
                         {"protocol", "vmess"},
                         {"link", "vmess://" + base64(v.dump())},
                         {"outbound_tag", "proxy-1"},
                         {"enabled", true},
                         {"is_default", true},
                         {"node_type", "user"}};
  nlohmann::json group = {
      {"id", 1},         {"name", "所有设备"},  {"outbound_tag", "proxy-1"},         {"policy_id", 1},
      {"enabled", true}, {"all_devices", true}, {"members", nlohmann::json::array()}};
  // The braces around node and group make one-element arrays. ID 1 is taken in both lists, so the
  // next IDs start at 2.
  nlohmann::json data = {
      {"active_policy_id", 1}, {"nodes", {node}}, {"groups", {group}}, {"next_node_id", 2}, {"next_group_id", 2}};
  return data.dump(2);
}

}  // namespace

RunService::RunService(RunServiceOptions options) {
  const std::string& r = root_.path();
  nlohmann::json cfg = {{"api_port", port_}, {"proxy_engine", options.engine}};
  root_.write("/etc/tandu-proxy/config.json", cfg.dump(), 0600);
  root_.write("/etc/tandu-proxy/data.json", storeWithOneNode(), 0600);
  installXrayEngine(root_, "tests/engines/xray-standin.sh");
  writeDefaultGeoData(root_.at("/tmp/tandu-proxy/geodata"));
  if (options.mihomoInstalled) root_.write("/usr/bin/mihomo", "#!/bin/sh\nexit 1\n", 0755);
  // symlink() does not replace an existing file, so setting mihomoInstalled as well would end here
  // with a problem.
  if (options.mihomoStandIn &&
      ::symlink(sourcePath("tests/engines/mihomo-standin").c_str(), root_.at("/usr/bin/mihomo").c_str()) != 0) {
    problem_ = "cannot link the mihomo stand-in";
    return;
  }
  if (!ns_.ok()) {
    problem_ = "no network namespace: " + ns_.error();
    return;
  }

  const char* path = std::getenv("PATH");
  std::string packages;
  // Joins the names with single spaces and no leading one: "a" and "b" give "a b".
  for (const auto& p : options.opkgPackages) packages += (packages.empty() ? "" : " ") + p;
  std::map<std::string, std::string> env = {
      {"TANDU_ROOT", r},
      {"TANDU_PUBLIC_IP_SERVICES", ""},
      {"XRAY_STANDIN_SPAWNS", root_.at("/spawns")},
      {"PATH", sourcePath("tests/support/opkg-bin") + ":" + sourcePath("tests/support/openwrt-bin") + ":" +
                   (path ? path : "/usr/bin:/bin")},
      {"TANDU_UBUS_FIXTURES", sourcePath("tests/fixtures/ubus/router")},
      {"TANDU_OPKG_PACKAGES", packages},
      {"TANDU_OPKG_LOG", root_.at("/opkg.log")},
  };
  // The test's own variables replace defaults of the same name, and prepare, which gets the map by
  // reference, has the last word.
  for (const auto& [k, v] : options.env) env[k] = v;
  if (options.prepare) options.prepare(ns_, root_, env);
  process_.start(ns_.command({TANDU_EXE}), env, out_.path());
  if (!process_.waitForStderr("========== 启动完成 ==========", 120s)) {
    problem_ = "the service did not finish starting: " + process_.stderrText();
    return;
  }
  // The log line alone does not show that requests get through, so a real one must also return
  // 200.
  if (!waitUntil([this] { return call("GET", "/api/mobile/status").status == 200; }, 10s)) {
    problem_ = "the API does not answer: " + process_.stderrText();
  }
}

// Asks for an orderly end first and kills only after 15 seconds. The members are destroyed after
// this body, so the root and the namespace are still there while the service shuts down.
RunService::~RunService() {
  process_.signal(SIGTERM);
  if (!process_.wait(15s)) {
    process_.signal(SIGKILL);
    (void)process_.wait(5s);
  }
}

CurlAnswer RunService::call(const std::string& method, const std::string& path, const std::string& body) const {
  std::vector<std::string> args = {
      "-X", method, "-H", "X-LuCI-Request: 1", "-H", strf("Origin: http://127.0.0.1:%d", port_)};
  // The body goes out as one argument with its JSON type; without a body neither option is passed.
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  return curlIn(ns_, args, strf("http://127.0.0.1:%d%s", port_, path));
}

nlohmann::json RunService::json(const CurlAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

std::vector<pid_t> RunService::xrayPIDs() const {
  std::vector<pid_t> pids;
  // A missing file reads as empty, so the list is empty before the first spawn.
  std::istringstream in(readFile(root_.at("/spawns")).value_or(""));
  for (std::string line; std::getline(in, line);) pids.push_back(std::atoi(line.c_str()));
  return pids;
}

// The check runs before the clock is read, so it is tried at least once even with a limit of zero.
// A slow check can carry the wait past the limit.
bool RunService::waitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, which gives 2. The
// search moves on by the length of text, so text must not be empty.
size_t RunService::logCount(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

std::string RunService::opkgCalls() const { return readFile(root_.at("/opkg.log")).value_or(""); }

}  // namespace korb::testing
