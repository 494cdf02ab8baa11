// "/api/capture" of the real service reading the kernel's own
// connection-tracking table: the service runs in a network namespace of the
// test's, where a firewall rule makes the kernel track connections, and a
// connection between two loopback addresses shows up as a row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/command.h"
#include "base/files.h"
#include "base/strf.h"
#include "service_harness.h"
#include "support/wait_until.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using testing::ServiceHarness;
using Json = nlohmann::json;

// Holds one TCP connection from 127.0.0.2 to 127.0.0.3:port open inside the
// namespace until killed.
const char* kHolder = R"(
import socket, sys, time
port = int(sys.argv[1])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.3", port)); s.listen(1)
c = socket.socket(); c.bind(("127.0.0.2", 0)); c.connect(("127.0.0.3", port))
a, _ = s.accept(); c.sendall(b"x" * 100); a.recv(100)
print("connected", flush=True)
time.sleep(60)
)";

TEST(CaptureRealConntrack, ConnectionOfTheNamespaceIsARow) {
  if (!isNonDirectory("/proc/net/nf_conntrack")) GTEST_SKIP() << "the kernel exposes no /proc/net/nf_conntrack";
  ServiceHarness svc({.luciPages = true});
  START_OR_SKIP(svc);
  const auto& ns = svc.ns();
  SystemCommandRunner run;
  // Connections are tracked only once a rule asks for their state.
  const std::string table = "tandu_ct_" + std::to_string(::getpid());
  for (std::vector<std::string> nft :
       {std::vector<std::string>{"nft", "add", "table", "inet", table},
        {"nft", "add", "chain", "inet", table, "out", "{ type filter hook output priority 0; }"},
        {"nft", "add", "rule", "inet", table, "out", "ct", "state", "new", "counter"}}) {
    Command cmd{ns.command(nft), std::nullopt, std::nullopt, 10s};
    auto r = run.run(cmd);
    ASSERT_TRUE(r && r->ok()) << (r ? r->combined() : r.error().message());
  }

  const int port = 20000 + static_cast<int>(::getpid() % 20000);
  testing::TempDir out;
  testing::ChildProcess holder;
  holder.start(ns.command({"python3", "-c", kHolder, std::to_string(port)}), {}, out.path());
  // An interpreter's start on a loaded machine takes seconds.
  testing::waitUntil([&] { return holder.stdoutText().find("connected") != std::string::npos; }, 60s);
  ASSERT_NE(holder.stdoutText().find("connected"), std::string::npos) << holder.stderrText();

  auto a = svc.curl(svc.luciHeaders(), svc.url(strf("/api/capture?dport=%d&proto=TCP", port)));
  holder.signal(SIGKILL);
  ASSERT_EQ(a.status, 200) << a.body;
  Json answer = Json::parse(a.body);
  ASSERT_EQ(answer["total"], 1) << a.body;
  const Json& row = answer["connections"][0];
  EXPECT_EQ(row["proto"], "TCP");
  EXPECT_EQ(row["state"], "ESTABLISHED");
  EXPECT_EQ(row["src_ip"], "127.0.0.2");
  EXPECT_EQ(row["dst_ip"], "127.0.0.3");
  EXPECT_EQ(row["dport"], std::to_string(port));
  EXPECT_EQ(row["link_type"], "direct") << "a loopback destination never goes through the proxy";
}

}  // namespace
}  // namespace korb
