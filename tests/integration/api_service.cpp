/*
 * Lays out a root folder with config and pages, launches the service on it and turns its HTTP
 * answers into CurlAnswer values. The constructor writes the files before the start and then waits
 * on stderr and on both ports, so a test can send requests once it returns. Requests go through
 * curlIn, which runs curl in the service's namespace and parses the printed response. luciPost and
 * login add their own arguments on top of that.
 */
#include "api_service.h"

#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/command.h"
#include "base/files.h"
#include "base/strf.h"

namespace korb::testing {

using namespace std::chrono_literals;

const char* APIService::kDesktopPage = "<%+header%><h1 id=\"desktop\">DESKTOP</h1><%= x %><%+footer%>";
const char* APIService::kMobilePage = "<h1 id=\"mobile\">MOBILE</h1><%= kept %>";

APIService::APIService(const std::string& extraConfig, const std::string& dataJSON,
                       const std::map<std::string, std::string>& env)
    : port_(freePortPair()) {
  const std::string& r = root_.path();
  (void)makeDirs(r + "/etc/tandu-proxy");
  (void)writeFile(r + "/etc/tandu-proxy/config.json",
                  strf(R"({"api_port": %d%s})", port_, extraConfig.empty() ? "" : ", " + extraConfig), 0600);
  (void)makeDirs(r + "/usr/lib/lua/luci/view/razizizeru");
  (void)writeFile(r + "/usr/lib/lua/luci/view/razizizeru/main.htm", kDesktopPage, 0644);
  (void)writeFile(r + "/usr/lib/lua/luci/view/razizizeru/mobile.htm", kMobilePage, 0644);
  if (!dataJSON.empty()) (void)writeFile(r + "/etc/tandu-proxy/data.json", dataJSON, 0600);
  // ASSERT_ macros return from the function, which a constructor does not allow, so a failure here
  // is only recorded and construction goes on.
  EXPECT_TRUE(ns_.ok()) << ns_.error();
  std::map<std::string, std::string> vars = env;
  // Set after the copy of env, so these two win over entries of the same name from the caller.
  vars["TANDU_ROOT"] = r;
  vars["TANDU_PUBLIC_IP_SERVICES"] = "";
  process_.start(ns_.command({TANDU_EXE}), vars, out_.path());
  EXPECT_TRUE(process_.waitForStderr("[API] API 服务启动", 20s)) << process_.stderrText();
  // The first run's apply is over, so no request meets it.
  EXPECT_TRUE(process_.waitForStderr("========== 启动完成 ==========", 20s)) << process_.stderrText();
  // Both listeners must answer: port_ with 200 and port_ + 1 with 404 for an unknown path. A
  // refused connection gives status 0 and leads to another round.
  for (int i = 0; i < 200; ++i) {
    if (curl({}, url("/api/mobile/status")).status == 200 && curl({}, url("/x", port_ + 1)).status == 404) break;
    std::this_thread::sleep_for(50ms);
  }
}

APIService::~APIService() {
  process_.signal(SIGTERM);
  if (!process_.wait(10s)) process_.signal(SIGKILL);
}

std::string APIService::url(const std::string& path, int port) const {
  // Port 0 stands for port_; the second listener is reached by passing port_ + 1.
  return strf("http://127.0.0.1:%d%s", port ? port : port_, path);
}

CurlAnswer APIService::curl(const std::vector<std::string>& args, const std::string& url) const {
  return curlIn(ns_, args, url);
}

CurlAnswer curlIn(const NetNamespace& ns, const std::vector<std::string>& args, const std::string& url) {
  Command cmd;
  cmd.argv = {"curl", "-s", "-i", "--max-time", "10"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.argv.push_back(url);
  // Longer than curl's own 10 s limit, so curl normally ends a stalled request itself.
  cmd.timeout = 15s;
  CurlAnswer a;
  cmd.argv = ns.command(cmd.argv);
  auto r = SystemCommandRunner().run(cmd);
  // Without -f curl exits with 0 on HTTP errors too, so a 404 is still parsed below.
  if (!r || !r->ok()) return a;
  std::string_view text = r->out;
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return a;
  std::string_view head = text.substr(0, end);
  a.body = std::string(text.substr(end + 4));
  size_t line = 0;
  bool first = true;
  while (line <= head.size()) {
    size_t next = head.find("\r\n", line);
    std::string_view l = head.substr(line, next == std::string_view::npos ? std::string_view::npos : next - line);
    if (first) {
      auto sp = l.find(' ');
      // In "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index 9
      // give 404.
      if (sp != std::string_view::npos) a.status = std::stoi(std::string(l.substr(sp + 1, 3)));
      first = false;
    } else if (auto colon = l.find(':'); colon != std::string_view::npos) {
      std::string name(l.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view v = l.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // A repeated header keeps only its last value.
      a.headers[name] = std::string(v);
    }
    if (next == std::string_view::npos) break;
    line = next + 2;
  }
  return a;
}

std::vector<std::string> APIService::luciHeaders() const {
  return {"-H", "X-LuCI-Request: 1", "-H", "Origin: " + url("")};
}

CurlAnswer APIService::luciPost(const std::string& path, const std::string& body) const {
  auto args = luciHeaders();
  // curl takes a --data-binary value starting with @ as a file name; JSON text never starts that
  // way.
  args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  return curl(args, url(path));
}

std::string APIService::login(const std::string& user, const std::string& password) const {
  nlohmann::json body{{"username", user}, {"password", password}};
  auto a = curl({"-X", "POST", "--data-binary", body.dump()}, url("/api/mobile/login"));
  if (a.status != 200) return "";
  return nlohmann::json::parse(a.body).value("token", "");
}

std::string APIService::log() const {
  auto r = readFile(root_.path() + "/var/log/tandu-proxy.log");
  return r ? *r : "";
}

// A zero wait only polls: no exit result yet means the process is still alive.
bool APIService::running() { return !process_.wait(0ms).has_value(); }

}  // namespace korb::testing
