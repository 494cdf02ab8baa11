/*
 * Builds what the Xray tests run against: a vmess server process, an HTTP destination, an engine
 * script linked into a temporary root, and settings on free ports. XrayRouter readies its own root
 * through prepareXrayRouter, while a test with an App sandbox calls prepareXrayRouter itself and
 * then addDefaultVmessNode. The spawn record's path travels in an environment variable that
 * belongs to the whole process. XrayRouter clears it when destroyed; a direct caller of
 * prepareXrayRouter has to unset it.
 */
#include "xray_test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/app/app_test_support.h"
#include "support/store_edits.h"
#include "support/wait_until.h"

namespace korb::testing {

using namespace std::chrono_literals;

// With a namespace, the function calls itself once on a thread inside it, this time without one.
// The sockets have to be created there, because a socket stays in the network namespace of the
// thread that made it.
bool waitListening(int port, std::chrono::milliseconds limit, const NetNamespace* ns) {
  if (ns) return ns->onThread([&] { return waitListening(port, limit); });
  return waitUntil(
      [port] {
        // A new socket for each attempt: POSIX leaves a socket's state unspecified after a failed
        // connect.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

VmessServer::VmessServer(const NetNamespace* ns) : port_(freePort()) {
  nlohmann::json cfg = {{"log", {{"loglevel", "warning"}}},
                        {"inbounds",
                         {{{"listen", "127.0.0.1"},
                           {"port", port_},
                           {"protocol", "vmess"},
                           {"settings", {{"clients", {{{"id", id_}, {"alterId", 0}}}}}}}}},
                        {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(dir_.file("server.json")) << cfg.dump(2);
  std::vector<std::string> argv = {"/usr/bin/v2ray", "-config", dir_.file("server.json")};
  proc_.start(ns ? ns->command(argv) : argv, {}, dir_.path());
  // A constructor cannot use gtest's fatal assertions, so the failure is only recorded and the
  // test goes on.
  if (!waitListening(port_, 10s, ns)) ADD_FAILURE() << "vmess server did not listen: " << proc_.stdoutText();
}

std::string VmessServer::link(const std::string& name) const {
  // The id and the zero alterId must match the client entry the server was started with, or it
  // refuses the node.
  nlohmann::json v = {{"v", "2"},       {"ps", name}, {"add", "127.0.0.1"}, {"port", std::to_string(port_)},
                      {"id", id_},      {"aid", "0"}, {"scy", "auto"},      {"net", "tcp"},
                      {"type", "none"}, {"host", ""}, {"path", ""},         {"tls", ""}};
  return "vmess://" + base64(v.dump());
}

ExitServer::ExitServer(std::chrono::milliseconds ipDelay, const NetNamespace* ns) {
  http_.server().Get("/ip", [this, ipDelay](const httplib::Request& req, httplib::Response& res) {
    // Counted before the delay, so a request still waiting for its answer is already in
    // ipRequests. The handler keeps this, so the object must stay where it was built.
    ++ipRequests_;
    std::this_thread::sleep_for(ipDelay);
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  http_.server().Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.get_param_value("n"));
    res.set_content(std::string(n, 'x'), "application/octet-stream");
  });
  if (ns) {
    // Only the start needs the namespace's thread: that is where the listening socket is made.
    ns->onThread([this] { http_.start(); });
  } else {
    http_.start();
  }
}

void installXrayEngine(const TempRoot& root, const std::string& engineScript) {
  (void)makeDirs(root.at("/usr/bin"));
  ::unlink(root.at("/usr/bin/xray").c_str());
  // symlink fails on an existing path, hence the unlink before it. The link leads to the script in
  // the source tree, so replace the link and never write through it.
  if (::symlink(sourcePath(engineScript).c_str(), root.at("/usr/bin/xray").c_str()) != 0) {
    ADD_FAILURE() << "cannot link the engine";
  }
}

void prepareXrayRouter(const TempRoot& root, SharedConfig& cfg, const std::string& spawnsFile) {
  installXrayEngine(root, "tests/engines/xray-standin.sh");
  writeDefaultGeoData(root.at("/tmp/tandu-proxy/geodata"));
  (void)makeDirs(root.at("/tmp"));
  const int tproxyPort = freePortPair(), dnsPort = freePort();
  cfg.update([&](Config& c) {
    c.xray.tproxyPort = tproxyPort;
    c.xray.dnsPort = dnsPort;
    // A service started on this configuration stays off the public
    // mirrors: the small test geodata is used as the standard edition.
    c.downloads.geoipMirrors.emplace();
    c.downloads.geositeMirrors.emplace();
  });
  ::setenv("XRAY_STANDIN_SPAWNS", spawnsFile.c_str(), 1);
}

XrayRouter::XrayRouter(const std::string& engineScript) {
  // A node test's engine here is a script that runs jq and two v2ray
  // processes before it listens, on a machine that runs many tests at once:
  // a router's 10 s is too short for it. Tests of an engine that never
  // listens set their own short wait.
  xray.testReadyTimeout = std::chrono::seconds(60);
  prepareXrayRouter(root, cfg, spawns);
  if (engineScript != "tests/engines/xray-standin.sh") installEngine(engineScript);
}

XrayRouter::~XrayRouter() { ::unsetenv("XRAY_STANDIN_SPAWNS"); }

void XrayRouter::installEngine(const std::string& engineScript) const { installXrayEngine(root, engineScript); }

int XrayRouter::spawnCount() const {
  // Counts line ends, so a last line still being written is left out.
  std::string text = root.read("/spawns");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Only ID 1 is the default node: vmessNode(2, link) is tagged "proxy-2" and is not the default.
ProxyNode vmessNode(int id, const std::string& link) {
  ProxyNode n;
  n.id = id;
  n.name = strf("节点%d", static_cast<int64_t>(id));
  n.protocol = "vmess";
  n.link = link;
  n.outboundTag = strf("proxy-%d", static_cast<int64_t>(id));
  n.enabled = true;
  n.isDefault = id == 1;
  n.nodeType = "user";
  return n;
}

int32_t addDefaultVmessNode(AppSandbox& sb, const VmessServer& server) {
  ProxyNode n;
  n.name = "香港";
  n.protocol = "vmess";
  n.link = server.link("hk");
  n.enabled = true;
  const int32_t id = testing::edit(*sb.store, &StoreEdit::AddNode, n);
  testing::edit(*sb.store, &StoreEdit::SetDefaultNode, id);
  sb.addGroup("所有设备");
  return id;
}

}  // namespace korb::testing
