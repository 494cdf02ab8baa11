// The README's run command as a newcomer meets it: `./setup.sh run` with a
// sandbox directory that holds nothing yet, reusing the binary this build
// made. The host reaches the API at the printed address as a LAN client,
// the LAN-client demo carries traffic through a node, Ctrl-C stops it all
// and nothing of the namespace stays behind.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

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

TEST(RunCommand, AFreshSandboxServesTheHostCarriesTrafficAndGoesOnCtrlC) {
  {
    testing::NetNamespace probe;
    if (!probe.ok()) GTEST_SKIP() << "cannot create a network namespace here: " << probe.error();
  }
  TempDir sandbox, out;
  ChildProcess run;
  // Its own process group, so the interrupt reaches the script and the
  // service at once, as Ctrl-C in a terminal does.
  run.start({"/usr/bin/setsid", "/bin/bash", std::string(TANDU_SOURCE_DIR) + "/setup.sh", "run"},
            {{"TANDU_ROOT", sandbox.path() + "/root"}, {"TANDU_RUN_BINARY", TANDU_EXE}}, out.path());

  std::smatch m;
  std::string text;
  const std::regex printed(R"(namespace (tandu-run-(\d+)) .*\n.*at http://([0-9.]+):(\d+)/)");
  testing::waitUntil([&] { return std::regex_search(text = run.stdoutText(), m, printed); }, 120s);
  ASSERT_FALSE(m.empty()) << text << run.stderrText();
  const std::string ns = m[1], pid = m[2], host = m[3];
  const int port = std::stoi(m[4]);
  EXPECT_NE(text.find("Xray stand-in"), std::string::npos) << text;

  // The status as the LuCI pages ask for it, from this machine.
  httplib::Client api(host, port);
  api.set_connection_timeout(2s);
  api.set_read_timeout(10s);
  const httplib::Headers luci = {{"X-LuCI-Request", "1"}, {"Origin", "http://" + host + ":" + std::to_string(port)}};
  std::optional<httplib::Result> answer;
  testing::waitUntil([&] { return static_cast<bool>(*(answer = api.Get("/api/status", luci))); }, 20s);
  httplib::Result& status = *answer;
  ASSERT_TRUE(status) << run.stderrText();
  EXPECT_EQ(status->status, 200) << status->body;
  auto doc = nlohmann::json::parse(status->body, nullptr, false);
  EXPECT_EQ(doc.value("engine", ""), "xray") << status->body;
  auto page = api.Get("/mobile-login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  auto demo = runTool({std::string(TANDU_SOURCE_DIR) + "/tools/sandbox/lan-client-demo.sh", ns}, 150s);
  EXPECT_TRUE(demo.ok()) << demo.out << demo.err << run.stderrText();
  EXPECT_NE(demo.out.find("came from 203.0.113.1"), std::string::npos) << demo.out << demo.err;

  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  auto ended = run.wait(60s);
  ASSERT_TRUE(ended) << "the run did not end on SIGINT";
  EXPECT_NE(run.stderrText().find("Korb 已退出"), std::string::npos) << run.stderrText();
  EXPECT_FALSE(namespaceExists(ns));
  EXPECT_FALSE(linkExists("tdh" + pid));
  EXPECT_FALSE(namespaceExists("tandu-up-")) << "the demo left its upstream namespace";
  EXPECT_FALSE(namespaceExists("tandu-lan-")) << "the demo left its client namespace";
}

}  // namespace
}  // namespace korb
