// The README's first hour as a newcomer spends it: `./setup.sh run` with a
// sandbox directory that holds nothing yet (reusing the binary this build
// made), and beside it every shell example of the README's off-router
// sections, in order and as written but for the address and namespace the
// run printed: the API examples, the LAN-client demo, the own server's pin,
// a second run, and the walk-through that deploys the own server and
// fetches a page through it. The router's upstream is outside: the API
// refuses it. Ctrl-C stops it all and nothing of the namespaces or their
// processes stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/command.h"
#include "base/files.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

CommandResult runTool(std::vector<std::string> argv, std::chrono::seconds timeout = 10s) {
  SystemCommandRunner runner;
  auto r = runner.run(Command{std::move(argv), std::nullopt, std::nullopt, timeout});
  return r ? *r : CommandResult{};
}

bool namespaceExists(const std::string& name) {
  return runTool({"ip", "netns", "list"}).out.find(name) != std::string::npos;
}

bool linkExists(const std::string& name) { return runTool({"ip", "link", "show", name}).ok(); }

// The ```sh blocks of the README's sections with these headings, in the
// order the README has them.
std::vector<std::string> readmeShellBlocks(const std::vector<std::string>& headings) {
  std::ifstream in(std::string(TANDU_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line, block;
  bool inSection = false, inBlock = false;
  while (std::getline(in, line)) {
    if (inBlock) {
      if (line == "```") {
        blocks.push_back(block);
        inBlock = false;
      } else {
        block += line + "\n";
      }
    } else if (line.starts_with("## ")) {
      inSection = std::find(headings.begin(), headings.end(), line.substr(3)) != headings.end();
    } else if (inSection && line == "```sh") {
      inBlock = true;
      block.clear();
    }
  }
  return blocks;
}

// One `./setup.sh run`, in its own process group, so that the interrupt
// reaches the script and the service at once, as Ctrl-C in a terminal does.
struct SandboxRun {
  ChildProcess process;
  TempDir out;
  std::string ns, id, address;
  // N of the run's link-local net 169.254.N.0/30, which names its veth pair.
  std::string net;

  // A test that stops half-way still ends the run as Ctrl-C does, so that
  // its exit removes the namespaces.
  ~SandboxRun() {
    if (process.pid() > 0 && !process.wait(0ms)) {
      ::kill(-process.pid(), SIGINT);
      process.wait(60s);
    }
  }

  void start(const std::string& root, std::map<std::string, std::string> env = {}) {
    env["TANDU_ROOT"] = root;
    env["TANDU_RUN_BINARY"] = TANDU_EXE;
    process.start({"/usr/bin/setsid", "/bin/bash", std::string(TANDU_SOURCE_DIR) + "/setup.sh", "run"}, env,
                  out.path());
    std::smatch m;
    std::string text;
    const std::regex printed(R"(namespace (tandu-run-(\d+)) .*\n.*at (http://169\.254\.(\d+)\.2:\d+)/)");
    testing::waitUntil([&] { return std::regex_search(text = process.stdoutText(), m, printed); }, 120s);
    ASSERT_FALSE(m.empty()) << text << process.stderrText();
    ns = m[1];
    id = m[2];
    address = m[3];
    net = m[4];
    // Ready once the API answers.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          return runTool({"curl", "-s", "-o", "/dev/null", "-m", "2", address + "/mobile-login"}).ok();
        },
        30s))
        << process.stderrText();
  }

  // Ctrl-C; the run must end, with the service's last line.
  void stop() {
    ASSERT_EQ(::kill(-process.pid(), SIGINT), 0);
    ASSERT_TRUE(process.wait(60s)) << "the run did not end on SIGINT";
    EXPECT_NE(process.stderrText().find("Korb 已退出"), std::string::npos) << process.stderrText();
  }
};

// Runs README blocks as one terminal session would, in the source tree,
// with the sandbox of the run. An example that gets an HTTP error fails,
// as does any failing command.
CommandResult runBlocks(const std::vector<std::string>& blocks, const std::string& root, const SandboxRun& run) {
  std::ostringstream script;
  script << "set -e\ncd '" << TANDU_SOURCE_DIR << "'\nexport TANDU_ROOT='" << root << "'\n"
         << "curl() { command curl --fail-with-body \"$@\"; }\n";
  const std::regex address("^A=.*$", std::regex::multiline), ns("^N=.*$", std::regex::multiline);
  for (const std::string& b : blocks) {
    script << "set -x\n"
           << std::regex_replace(std::regex_replace(b, address, "A=" + run.address), ns, "N=" + run.ns) << "set +x\n";
  }
  TempDir dir;
  EXPECT_TRUE(writeFile(dir.file("session.sh"), script.str(), 0600));
  return runTool({"/bin/bash", dir.file("session.sh")}, 600s);
}

// The processes in a namespace.
std::vector<pid_t> processesIn(const std::string& ns) {
  std::vector<pid_t> pids;
  std::istringstream in(runTool({"ip", "netns", "pids", ns}).out);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Each web script's status on the phone port, on the API port with the LuCI
// pages' headers, and on the API port without them (plain).
void checkWebScripts(const SandboxRun& run, const std::string& plain) {
  const std::string phonePort = run.address.substr(0, run.address.rfind(':')) + ":9081";
  auto status = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10"});
    return runTool(args).out;
  };
  for (const std::string script : {"qrcode.min.js", "group-order.js"}) {
    const std::string path = "/luci-static/resources/razizizeru/" + script;
    EXPECT_EQ(status({phonePort + path}), "200") << script;
    EXPECT_EQ(status({"-H", "X-LuCI-Request: 1", "-H", "Origin: " + run.address, run.address + path}), "200") << script;
    EXPECT_EQ(status({run.address + path}), plain) << script;
  }
}

TEST(RunCommand, AFreshSandboxWalksThroughTheReadmeAndGoesOnCtrlC) {
  {
    testing::NetNamespace probe;
    if (!probe.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << probe.error();
  }
  const std::vector<std::string> blocks = readmeShellBlocks({"Running it off-router", "An own server to try"});
  ASSERT_GE(blocks.size(), 5u) << "the README's off-router examples are gone";
  TempDir sandbox;
  const std::string root = sandbox.path() + "/root";
  auto run = std::make_unique<SandboxRun>();
  run->start(root);
  if (HasFatalFailure()) return;
  const std::string first = run->process.stdoutText() + run->process.stderrText();
  EXPECT_NE(first.find("Xray stand-in"), std::string::npos) << first;
  // The README calls this line of a first start expected.
  EXPECT_NE(first.find("加载配置失败，使用默认配置: open " + root +
                       "/etc/tandu-proxy/config.json: no such file or directory"),
            std::string::npos)
      << first;
  EXPECT_FALSE(fileExists(root + "/etc/tandu-proxy/config.json")) << "the README says the service writes none";
  EXPECT_TRUE(fileExists(root + "/etc/tandu-proxy/data.json")) << "the README says the first start writes it";

  // The web scripts where the README says they are: on the phone port to
  // anyone, on the API port to the LuCI pages' requests, and to anyone there
  // only while phone access is off (the examples below switch it on).
  checkWebScripts(*run, "200");

  // Block by block, up to each `./setup.sh run`, which the test starts as
  // it started the first, after Ctrl-C.
  std::vector<std::string> session;
  std::string transcript;
  auto runSession = [&] {
    auto r = runBlocks(session, root, *run);
    transcript += r.out;
    EXPECT_TRUE(r.ok()) << r.out << r.err << "\nthe run's log:\n" << run->process.stderrText();
    session.clear();
    return r.ok();
  };
  for (const std::string& b : blocks) {
    const std::string runLine = "./setup.sh run\n";
    if (!b.ends_with(runLine)) {
      session.push_back(b);
      continue;
    }
    if (!session.empty() && !runSession()) return;
    run->stop();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(namespaceExists(run->ns));
    session.push_back(b.substr(0, b.size() - runLine.size()));
    if (!runSession()) return;
    run = std::make_unique<SandboxRun>();
    run->start(root);
    if (HasFatalFailure()) return;
  }
  if (!session.empty() && !runSession()) return;

  EXPECT_NE(transcript.find("came from 203.0.113.1"), std::string::npos) << "the demo's page, through its node\n"
                                                                         << transcript;
  EXPECT_NE(transcript.find("came from 198.51.100.1"), std::string::npos) << "the page through the own server\n"
                                                                          << transcript;

  // The sandbox router tells its inside from its outside by its firewall
  // zones, as a router does: this machine is inside, the upstream is not.
  EXPECT_EQ(run->process.stderrText().find("只信任 br-lan"), std::string::npos) << run->process.stderrText();
  const std::string port = run->address.substr(run->address.rfind(':') + 1);
  const std::string wanSide = "http://203.0.113.2:" + port;
  EXPECT_EQ(
      runTool({"ip", "netns", "exec", "tandu-up-" + run->id, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
               "-m", "5", "-H", "X-LuCI-Request: 1", "-H", "Origin: " + wanSide, wanSide + "/api/status"})
          .out,
      "401");
  checkWebScripts(*run, "302");

  const std::vector<std::string> lab = {"tandu-srv-" + run->id, "tandu-up-" + run->id, "tandu-lan-" + run->id};
  std::vector<pid_t> labProcesses;
  for (const auto& ns : lab) {
    auto pids = processesIn(ns);
    labProcesses.insert(labProcesses.end(), pids.begin(), pids.end());
  }
  EXPECT_FALSE(labProcesses.empty()) << "the lab runs no server";
  run->stop();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(namespaceExists(run->ns));
  EXPECT_FALSE(linkExists("tdh" + run->net));
  for (const auto& ns : lab) EXPECT_FALSE(namespaceExists(ns)) << ns;
  for (pid_t p : labProcesses) EXPECT_TRUE(testing::waitProcessGone(p)) << "a lab process stayed: " << p;
}

// Two runs side by side whose process IDs would pick the same link-local net
// each get a net of their own, and each address reaches its own service.
TEST(RunCommand, RunsSideBySideNeverShareANet) {
  {
    testing::NetNamespace probe;
    if (!probe.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << probe.error();
  }
  TempDir sandboxes;
  SandboxRun first, second;
  first.start(sandboxes.path() + "/a", {{"TANDU_RUN_NET_START", "77"}});
  if (HasFatalFailure()) return;
  second.start(sandboxes.path() + "/b", {{"TANDU_RUN_NET_START", "77"}});
  if (HasFatalFailure()) return;
  EXPECT_NE(first.net, second.net);
  const auto added = runTool({"curl", "-s", "--fail-with-body", "-m", "20", "-H", "X-LuCI-Request: 1", "-H",
                              "Origin: " + first.address, "-H", "Content-Type: application/json", "-d",
                              R"({"name":"a","link":"trojan://pw@192.0.2.1:443"})", first.address + "/api/nodes"},
                             30s);
  EXPECT_TRUE(added.ok()) << added.out << added.err;
  const auto listed = runTool({"curl", "-s", "--fail-with-body", "-m", "20", "-H", "X-LuCI-Request: 1", "-H",
                               "Origin: " + second.address, second.address + "/api/nodes"},
                              30s);
  EXPECT_TRUE(listed.ok()) << listed.out << listed.err;
  EXPECT_EQ(listed.out.find("192.0.2.1"), std::string::npos) << "the second address reached the first run";
  first.stop();
  second.stop();
  EXPECT_FALSE(linkExists("tdh" + first.net));
  EXPECT_FALSE(linkExists("tdh" + second.net));
}

}  // namespace
}  // namespace korb
