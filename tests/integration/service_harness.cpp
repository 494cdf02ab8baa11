/*
 * Runs the real service binary on a temporary root inside a network namespace and lets tests send
 * it requests and look at the results. The constructor lays out files and environment, checks the
 * namespace, then launches the service and waits for it. Trouble with the namespace or the start
 * is kept in problem_ instead of thrown, so a test looks at ok() before it goes on. Requests
 * travel through an HTTP client on a namespace thread or through a curl process, and both end up
 * as a CurlAnswer. What the engines did is read from files under the root.
 */
#include "service_harness.h"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/base64.h"
#include "base/command.h"
#include "base/strf.h"
#include "support/geodata.h"
#include "support/wait_until.h"
#include "xray_test_env.h"

namespace korb::testing {

using namespace std::chrono_literals;

const char* ServiceHarness::kDesktopPage = "<%+header%><h1 id=\"desktop\">DESKTOP</h1><%= x %><%+footer%>";
const char* ServiceHarness::kMobilePage = "<h1 id=\"mobile\">MOBILE</h1><%= kept %>";

namespace {

// The first run applies and builds an engine under a sanitizer, on a loaded
// machine: bounds for what normally takes a second or two.
constexpr auto kStartLimit = 120s;
constexpr auto kAnswerLimit = 20s;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lowerASCII(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Later steps win over earlier ones: options_.files can replace a file written above it, prepare
// sees the finished root, and beforeStart sees the finished environment.
ServiceHarness::ServiceHarness(ServiceOptions options) : options_(std::move(options)) {
  writeConfig(options_.config);
  (void)makeDirs(root_.at("/var/log"));
  (void)makeDirs(root_.at("/tmp"));
  if (!options_.data.empty()) root_.write("/etc/tandu-proxy/data.json", options_.data, 0600);
  env_ = {{"TANDU_ROOT", root_.path()}, {"TANDU_PUBLIC_IP_SERVICES", ""}};
  if (!options_.xrayEngine.empty()) {
    installXrayEngine(root_, options_.xrayEngine);
    writeDefaultGeoData(root_.at("/tmp/tandu-proxy/geodata"));
    env_["XRAY_STANDIN_SPAWNS"] = root_.at("/spawns");
  }
  if (options_.mihomoEngine) {
    (void)makeDirs(root_.at("/usr/bin"));
    if (::symlink(sourcePath("tests/engines/mihomo-standin").c_str(), root_.at("/usr/bin/mihomo").c_str()) != 0) {
      ADD_FAILURE() << "cannot link the mihomo stand-in";
    }
    writeDefaultGeoData(root_.at("/tmp/tandu-proxy/geodata"));
    env_["MIHOMO_STANDIN_SPAWNS"] = root_.at("/spawns");
  }
  if (options_.mihomoInstalled) root_.write("/usr/bin/mihomo", "#!/bin/sh\nexit 1\n", 0755);
  if (options_.openWrtTools) {
    const char* path = std::getenv("PATH");
    std::string packages;
    for (const auto& p : options_.opkgPackages) packages += (packages.empty() ? "" : " ") + p;
    env_["PATH"] = sourcePath("tests/support/opkg-bin") + ":" + sourcePath("tests/support/openwrt-bin") + ":" +
                   (path ? path : "/usr/bin:/bin");
    env_["TANDU_UBUS_FIXTURES"] = sourcePath("tests/fixtures/ubus/router");
    env_["TANDU_OPKG_PACKAGES"] = packages;
    env_["TANDU_OPKG_LOG"] = root_.at("/opkg.log");
  }
  if (options_.luciPages) {
    root_.write("/usr/lib/lua/luci/view/razizizeru/main.htm", kDesktopPage);
    root_.write("/usr/lib/lua/luci/view/razizizeru/mobile.htm", kMobilePage);
  }
  for (const auto& [path, content] : options_.files) root_.write(path, content);
  if (options_.prepare) options_.prepare(root_);
  // Returning here leaves launched_ false, so the destructor has no process to stop.
  if (!ns_.ok()) {
    problem_ = "cannot create a network namespace here: " + ns_.error();
    return;
  }
  // Applied after the harness's own values, so a test can override them. beforeStart then gets the
  // map by reference, and launch() passes on whatever it changed.
  for (const auto& [k, v] : options_.env) env_[k] = v;
  if (options_.beforeStart) options_.beforeStart(ns_, root_, env_);
  if (!options_.start) return;

  launch();
  (void)waitReady();
}

ServiceHarness::~ServiceHarness() {
  if (!launched_) return;
  // SIGTERM first gives the service time for its own clean-up; SIGKILL follows only after 15
  // seconds without an exit.
  process_.signal(SIGTERM);
  if (!process_.wait(15s)) {
    process_.signal(SIGKILL);
    (void)process_.wait(5s);
  }
}

void ServiceHarness::writeConfig(const nlohmann::json& keys) const {
  nlohmann::json cfg = keys;
  // Set after the copy, so an "api_port" among the caller's keys is replaced.
  cfg["api_port"] = kPort;
  root_.write("/etc/tandu-proxy/config.json", cfg.dump(), 0600);
}

ChildProcess& ServiceHarness::launch(const std::vector<std::string>& args) {
  // The command grows from the inside out: prefix, service path, arguments, then the namespace
  // wrapper around them all.
  std::vector<std::string> argv = options_.prefix;
  argv.push_back(TANDU_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  argv = ns_.command(argv);
  // setsid goes outermost, so that the started process leads the group whose ID killGroup() takes
  // from its PID.
  if (options_.ownProcessGroup) argv.insert(argv.begin(), "/usr/bin/setsid");
  process_.start(argv, env_, out_.path());
  launched_ = true;
  return process_;
}

// Once the first run's apply is over no request meets it.
bool ServiceHarness::waitReady() {
  if (!process_.waitForStderr("========== 启动完成 ==========", kStartLimit)) {
    problem_ = "the service did not finish starting: " + process_.stderrText();
    return false;
  }
  // The log line comes first, then both ports are polled. On the second port a 404 is the success
  // sign: an HTTP server answered, whereas a refused connection leaves curl's status at 0.
  const bool answering = waitUntil(
      [this] {
        return call("GET", "/api/mobile/status").status == 200 && curl({}, url("/x", kPort + 1)).status == 404;
      },
      kAnswerLimit);
  if (!answering) problem_ = "the service does not answer: " + process_.stderrText();
  return answering;
}

CurlAnswer ServiceHarness::call(const std::string& method, const std::string& path, const std::string& body) const {
  // A socket belongs to the network namespace of the thread that opens it, so the client is
  // created and used inside this callback.
  return ns_.onThread([&] {
    httplib::Client c("127.0.0.1", kPort);
    c.set_connection_timeout(5s);
    c.set_read_timeout(120s);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = {{"X-LuCI-Request", "1"}, {"Origin", url("")}};
    if (!body.empty()) {
      req.body = body;
      req.headers.emplace("Content-Type", "application/json");
    }
    CurlAnswer a;
    auto res = c.send(req);
    if (!res) {
      // Status 0; the body says why, for the test's message.
      a.body = "no answer: " + httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    // Names are lowered to suit CurlAnswer::header(), which compares exactly. Of a repeated header
    // only the last value stays.
    for (const auto& [name, value] : res->headers) a.headers[lowerASCII(name)] = value;
    return a;
  });
}

CurlAnswer ServiceHarness::curl(const std::vector<std::string>& args, const std::string& url) const {
  return curlIn(ns_, args, url);
}

std::string ServiceHarness::url(const std::string& path, int port) const {
  return strf("http://127.0.0.1:%d%s", port ? port : kPort, path);
}

std::vector<std::string> ServiceHarness::luciHeaders() const {
  return {"-H", "X-LuCI-Request: 1", "-H", "Origin: " + url("")};
}

std::string ServiceHarness::login(const std::string& user, const std::string& password) const {
  nlohmann::json body{{"username", user}, {"password", password}};
  auto a = curl({"-X", "POST", "--data-binary", body.dump()}, url("/api/mobile/login"));
  if (a.status != 200) return "";
  // A 200 answer without a token also gives "", but one whose body is not JSON makes parse throw,
  // unlike json().
  return nlohmann::json::parse(a.body).value("token", "");
}

// The false turns off exceptions: a body that does not parse gives a discarded value, which the
// caller can test for.
nlohmann::json ServiceHarness::json(const CurlAnswer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

nlohmann::json ServiceHarness::data() const {
  return nlohmann::json::parse(root_.read("/etc/tandu-proxy/data.json"), nullptr, false);
}

size_t ServiceHarness::logCount(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". The text must not be empty, since the
  // search would then stay at the same place.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

std::vector<pid_t> ServiceHarness::enginePIDs() const {
  std::vector<pid_t> pids;
  std::istringstream in(root_.read("/spawns"));
  // One PID a line, in the order written; with no spawns recorded the list is empty.
  for (std::string line; std::getline(in, line);) pids.push_back(std::atoi(line.c_str()));
  return pids;
}

// A wait of zero only polls: no exit status yet means the process still runs.
bool ServiceHarness::running() { return launched_ && !process_.wait(0ms).has_value(); }

// A negative PID addresses a whole process group, which carries this ID only when the service was
// launched with ownProcessGroup.
void ServiceHarness::killGroup() {
  ::kill(-process_.pid(), SIGKILL);
  (void)process_.wait(10s);
}

CurlAnswer curlIn(const NetNamespace& ns, const std::vector<std::string>& args, const std::string& url) {
  Command cmd;
  // With -i the status line and headers precede the body in curl's output, which the parsing below
  // depends on.
  cmd.argv = {"curl", "-s", "-i", "--max-time", "10"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.argv.push_back(url);
  cmd.argv = ns.command(cmd.argv);
  // Longer than curl's own limit of 10 seconds, so curl normally gives up by itself before the
  // runner steps in.
  cmd.timeout = 15s;
  CurlAnswer a;
  auto r = SystemCommandRunner().run(cmd);
  if (!r || !r->ok()) return a;
  // The views below point into r->out, so what goes into the answer is copied to strings.
  std::string_view text = r->out;
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return a;
  std::string_view head = text.substr(0, end);
  a.body = std::string(text.substr(end + 4));
  bool first = true;
  // Walks the head line by line; the last line has no line end, as the head was cut before the
  // blank line.
  for (size_t line = 0; line <= head.size();) {
    size_t next = head.find("\r\n", line);
    std::string_view l = head.substr(line, next == std::string_view::npos ? std::string_view::npos : next - line);
    if (first) {
      auto sp = l.find(' ');
      // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
      // 404.
      if (sp != std::string_view::npos) a.status = std::atoi(std::string(l.substr(sp + 1, 3)).c_str());
      first = false;
    } else if (auto colon = l.find(':'); colon != std::string_view::npos) {
      std::string_view v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      a.headers[lowerASCII(std::string(l.substr(0, colon)))] = std::string(v);
    }
    if (next == std::string_view::npos) break;
    line = next + 2;
  }
  return a;
}

ServiceOptions runningRouter() {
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
  // The tag "proxy-1" ties this node to the group below, so both have to change together.
  nlohmann::json node = {{"id", 1},
                         {"name", "香港"},
                         {"protocol", "vmess"},
                         {"link", "vmess://" + base64Encode(v.dump())},
                         {"outbound_tag", "proxy-1"},
                         {"enabled", true},
                         {"is_default", true},
                         {"node_type", "user"}};
  // The members need an explicit array(), because empty braces would give a JSON null.
  nlohmann::json group = {
      {"id", 1},         {"name", "所有设备"},  {"outbound_tag", "proxy-1"},         {"policy_id", 1},
      {"enabled", true}, {"all_devices", true}, {"members", nlohmann::json::array()}};
  // The next IDs start at 2 because node and group already use 1.
  nlohmann::json data = {
      {"active_policy_id", 1}, {"nodes", {node}}, {"groups", {group}}, {"next_node_id", 2}, {"next_group_id", 2}};
  ServiceOptions o;
  o.config = {{"proxy_engine", "xray"}};
  o.data = data.dump(2);
  o.xrayEngine = "tests/engines/xray-standin.sh";
  o.openWrtTools = true;
  return o;
}

int exitCode(std::optional<int> status) {
  if (!status) return -1000;
  // Exit code 3 gives 3 and a death by SIGKILL gives -9; -1000 lies outside both ranges.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
}

}  // namespace korb::testing
