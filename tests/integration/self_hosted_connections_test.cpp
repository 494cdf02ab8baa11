// Server tests through the real service's API against the test sshd: after
// a hundred tests that pass and twenty dials that fail (a port that accepts
// and never speaks, a server whose host key changed), the service holds no
// more descriptors and the servers no more session processes than before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/strf.h"
#include "integration/service_harness.h"
#include "integration/sharing_net.h"
#include "integration/sshd_server.h"
#include "support/share_standin.h"
#include "support/silent_listener.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using testing::TestSshd;

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, {}));
}

// Adds a server over the API; its ID, 0 when refused.
int addServer(const ServiceHarness& svc, const std::string& host, int port) {
  nlohmann::json add = {{"name", host + ":" + std::to_string(port)},
                        {"host", host},
                        {"ssh_port", port},
                        {"ssh_user", TestSshd::kUser},
                        {"ssh_password", TestSshd::kPassword},
                        {"xray_port", 443},
                        {"sni", "www.example.com"}};
  auto added = svc.call("POST", "/api/self-hosted/servers", add.dump());
  EXPECT_EQ(added.status, 200) << added.body;
  return ServiceHarness::json(added).value("id", 0);
}

testing::CurlAnswer testServer(const ServiceHarness& svc, int id) {
  return svc.call("POST", strf("/api/self-hosted/test?id=%d", id));
}

TEST(SelfHostedConnections, ServerTestsAndFailedDialsLeaveNoConnectionOpen) {
  ServiceHarness svc;
  START_OR_SKIP(svc);
  // Tests of one server wait for each other: eight records, eight addresses
  // of the one server, are tested side by side (and stay within the API's
  // connections per client).
  constexpr int kSideBySide = 8;
  TestSshd sshd({.serverTree = true, .netns = &svc.ns(), .loopbackAddresses = kSideBySide});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  TestSshd moved({.serverTree = true, .netns = &svc.ns()});
  if (!moved.error().empty()) GTEST_SKIP() << moved.error();
  testing::SilentListener silent(svc.ns());
  ASSERT_GT(silent.port(), 0);

  std::vector<int> good, mute;
  for (int i = 1; i <= kSideBySide; ++i) {
    good.push_back(addServer(svc, strf("127.0.0.%d", i), sshd.port()));
    mute.push_back(addServer(svc, strf("127.0.0.%d", i), silent.port()));
  }
  const int changed = addServer(svc, "127.0.0.1", moved.port());
  // The first tests pin the host keys; then one server gets another key.
  for (int id : good) ASSERT_EQ(testServer(svc, id).status, 200) << id;
  ASSERT_EQ(testServer(svc, changed).status, 200);
  moved.replaceHostKey();
  ASSERT_EQ(moved.error(), "");

  const pid_t pid = svc.process().pid();
  testing::waitUntil([&] { return sshd.sessionProcesses() == 0; }, 10s);
  const size_t fdsBefore = openDescriptors(pid);
  const size_t sessionsBefore = sshd.sessionProcesses(), movedBefore = moved.sessionProcesses();

  // A hundred tests that pass.
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> testers;
    for (int k = 0; k < kSideBySide; ++k) {
      testers.emplace_back([&, k] {
        for (int j = k; j < 100; j += kSideBySide) {
          auto r = testServer(svc, good[static_cast<size_t>(k)]);
          if (r.status == 200) {
            ++passed;
          } else {
            ADD_FAILURE() << r.status << " " << r.body;
          }
        }
      });
    }
  }
  EXPECT_EQ(passed.load(), 100);

  // Eight dials that time out (at once: each takes the whole dial time-out),
  // then twelve that meet the changed key.
  {
    std::vector<std::jthread> dials;
    for (int id : mute) {
      dials.emplace_back([&, id] {
        auto r = testServer(svc, id);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.body.find("i/o timeout"), std::string::npos) << r.body;
      });
    }
  }
  for (int i = 0; i < 12; ++i) {
    auto r = testServer(svc, changed);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("SSH 主机密钥已变化"), std::string::npos) << r.body;
  }

  EXPECT_TRUE(testing::waitUntil([&] { return openDescriptors(pid) <= fdsBefore; }, 30s))
      << "the service holds " << openDescriptors(pid) << " descriptors, " << fdsBefore << " before";
  EXPECT_TRUE(testing::waitUntil([&] { return sshd.sessionProcesses() <= sessionsBefore; }, 30s))
      << "the server holds " << sshd.sessionProcesses() << " session processes, " << sessionsBefore << " before";
  EXPECT_TRUE(testing::waitUntil([&] { return moved.sessionProcesses() <= movedBefore; }, 30s))
      << "the server with the new key holds " << moved.sessionProcesses() << " session processes, " << movedBefore
      << " before";
  std::printf("descriptors %zu before, %zu after; session processes %zu+%zu before, %zu+%zu after\n", fdsBefore,
              openDescriptors(pid), sessionsBefore, movedBefore, sshd.sessionProcesses(), moved.sessionProcesses());
}

// Processes the service started that still run (forward workers).
size_t childProcesses(pid_t parent) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto stat = readFile(e.path().string() + "/stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size() || (*stat)[close + 2] == 'Z') continue;
    if (std::atoi(stat->c_str() + close + 4) == parent) ++n;
  }
  return n;
}

// With network sharing on, each dial goes through a forward the service
// starts for it: the forward ends with the connection, and so does the
// server's session.
TEST(SelfHostedConnections, DialsThroughTheSharingForwardEndToo) {
  testing::ServiceOptions o;
  o.prepare = [](const testing::TempRoot& root) { ASSERT_TRUE(testing::installShareStandIn(root)); };
  ServiceHarness svc(o);
  START_OR_SKIP(svc);
  ASSERT_EQ(testing::routeOutThroughEth1(svc.ns()), "");
  TestSshd sshd({.serverTree = true, .netns = &svc.ns()});
  if (!sshd.error().empty()) GTEST_SKIP() << sshd.error();
  const int id = addServer(svc, "127.0.0.1", sshd.port());
  ASSERT_GT(id, 0);
  auto on = svc.call("PUT", "/api/network-sharing", R"({"enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  ASSERT_EQ(testServer(svc, id).status, 200) << svc.log();

  const pid_t pid = svc.process().pid();
  testing::waitUntil([&] { return sshd.sessionProcesses() == 0 && childProcesses(pid) == 0; }, 10s);
  const size_t fdsBefore = openDescriptors(pid), sessionsBefore = sshd.sessionProcesses();
  const size_t childrenBefore = childProcesses(pid);
  // A forward whose worker does not listen within its few seconds (the
  // stand-in is a Python program, slow to start on a busy machine) fails
  // the test with the worker's text; that path must end its connections
  // too, but most dials go through.
  int through = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = testServer(svc, id);
    if (r.status == 200) {
      ++through;
    } else {
      EXPECT_NE(r.body.find("共享组件启动失败"), std::string::npos) << r.status << " " << r.body;
    }
  }
  EXPECT_GE(through, 5);
  EXPECT_TRUE(testing::waitUntil([&] { return openDescriptors(pid) <= fdsBefore; }, 30s))
      << "the service holds " << openDescriptors(pid) << " descriptors, " << fdsBefore << " before";
  EXPECT_TRUE(testing::waitUntil([&] { return sshd.sessionProcesses() <= sessionsBefore; }, 30s))
      << "the server holds " << sshd.sessionProcesses() << " session processes, " << sessionsBefore << " before";
  EXPECT_TRUE(testing::waitUntil([&] { return childProcesses(pid) <= childrenBefore; }, 30s))
      << childProcesses(pid) << " forwards run, " << childrenBefore << " before";
}

}  // namespace
}  // namespace korb
