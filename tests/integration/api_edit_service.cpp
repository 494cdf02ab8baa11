/*
 * Starts the real service in a network namespace and sandbox root and lets tests talk to it over
 * HTTP. The constructor writes the files, builds the environment, launches the program and waits
 * until a request succeeds. A failure on the way is kept in problem_ instead of thrown, so a test
 * has to check ok() before it calls anything. Tests read data() before and after a call() and hand
 * both documents to expectDataChange.
 */
#include "api_edit_service.h"

#include <httplib.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "support/geodata.h"
#include "xray_test_env.h"

namespace korb::testing {

using namespace std::chrono_literals;

EditService::EditService(EditServiceOptions options) {
  if (!ns_.ok()) {
    problem_ = "cannot create a network namespace here: " + ns_.error();
    return;
  }
  root_.write("/etc/tandu-proxy/config.json", strf(R"({"api_port": %d})", port_), 0600);
  (void)makeDirs(root_.at("/var/log"));
  (void)makeDirs(root_.at("/tmp"));
  std::map<std::string, std::string> env = {{"TANDU_ROOT", root_.path()}, {"TANDU_PUBLIC_IP_SERVICES", ""}};
  if (options.engine) {
    installXrayEngine(root_, "tests/engines/xray-standin.sh");
    writeDefaultGeoData(root_.at("/tmp/tandu-proxy/geodata"));
    spawns_ = root_.at("/spawns");
    env["XRAY_STANDIN_SPAWNS"] = spawns_;
  }
  // Runs after the default config and engine files are written, so it can replace them.
  if (options.prepare) options.prepare(root_);
  if (options.beforeStart) options.beforeStart(ns_, env);
  // Applied last: a value given here wins over the defaults and over what beforeStart put in the
  // environment.
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> argv = options.prefix;
  argv.push_back(TANDU_EXE);
  process_.start(ns_.command(argv), env, out_.path());
  if (!process_.waitForStderr("========== 启动完成 ==========", 30s)) {
    problem_ = "the service did not start: " + process_.stderrText();
    return;
  }
  // The start-up line does not prove that the port answers yet, so this asks up to 200 times with
  // 50 ms between tries, about 10 s of sleeping in all.
  for (int i = 0; i < 200; ++i) {
    if (call("GET", "/api/mobile/status").status == 200) return;
    std::this_thread::sleep_for(50ms);
  }
  problem_ = "the service does not answer: " + process_.stderrText();
}

EditService::~EditService() {
  process_.signal(SIGTERM);
  if (!process_.wait(15s)) process_.signal(SIGKILL);
}

CurlAnswer EditService::call(const std::string& method, const std::string& path, const std::string& body) const {
  return ns_.onThread([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(120s);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = {{"X-LuCI-Request", "1"}, {"Origin", strf("http://127.0.0.1:%d", port_)}};
    if (!body.empty()) {
      req.body = body;
      req.headers.emplace("Content-Type", "application/json");
    }
    CurlAnswer a;
    auto res = c.send(req);
    // A transport failure returns the untouched answer instead of throwing.
    if (!res) return a;
    a.status = res->status;
    a.body = res->body;
    for (const auto& [name, value] : res->headers) {
      std::string lower = name;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Keys are stored in lower case, so look-ups must use lower case too; a repeated header
      // keeps its last value.
      a.headers[lower] = value;
    }
    return a;
  });
}

// With exceptions switched off, a body that is not JSON yields a discarded value.
nlohmann::json EditService::json(const CurlAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

nlohmann::json EditService::data() const {
  return nlohmann::json::parse(root_.read("/etc/tandu-proxy/data.json"), nullptr, false);
}

void expectDataChange(const nlohmann::json& before, const nlohmann::json& after,
                      const std::function<void(nlohmann::json&)>& change, const std::string& what) {
  nlohmann::json want = before;
  change(want);
  EXPECT_TRUE(after == want) << what << ": data.json differs from what the call should leave, patch from wanted: "
                             << nlohmann::json::diff(want, after).dump();
}

}  // namespace korb::testing
