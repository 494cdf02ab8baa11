// "/api/capture" served by the API server: the controller of a running
// mihomo (a loopback server that answers like it), the fallback to the
// connection-tracking table, and the table alone while Xray runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api_rig.h"
#include "support/local_http.h"
#include "support/store_edits.h"

namespace korb {
namespace {

using testing::APIRig;
using Json = nlohmann::json;

// Runs the capture route end to end against two made-up sources: this table, written into the
// sandbox's file tree, and a loopback server playing the controller. A test first adjusts the rig,
// then calls start(), then sends queries through capture() and compares columns of the answer.
// Both sources hold LAN and other addresses, so the rows that come back, and their link types,
// show which source was used and how it was filtered.
const char* kTable =
    "ipv4     2 tcp      6 431999 ESTABLISHED src=192.168.5.20 dst=1.1.1.1 sport=40000 dport=443 packets=3 bytes=300 "
    "src=1.1.1.1 dst=203.0.113.2 sport=443 dport=40000 packets=4 bytes=800 [ASSURED] mark=0 zone=0 use=2\n"
    "ipv4     2 tcp      6 431999 ESTABLISHED src=192.168.5.20 dst=192.168.5.1 sport=40001 dport=80 packets=1 "
    "bytes=60 src=192.168.5.1 dst=192.168.5.20 sport=80 dport=40001 packets=1 bytes=60 [ASSURED] mark=0 use=1\n"
    "ipv4     2 udp      17 20 src=192.168.5.30 dst=8.8.8.8 sport=5000 dport=53 [UNREPLIED] src=8.8.8.8 "
    "dst=192.168.5.30 sport=53 dport=5000 mark=0 use=1\n";

// One row each for a proxied LAN client, a source outside the LAN and a LAN client whose chain is
// spelled "Direct", which must be recognised in either case.
const char* kConnections = R"({"connections": [
  {"metadata": {"network": "tcp", "sourceIP": "192.168.5.20", "destinationIP": "1.1.1.1", "sourcePort": "1",
   "destinationPort": "443"}, "upload": 10, "download": 5, "chains": ["node-1"]},
  {"metadata": {"network": "tcp", "sourceIP": "203.0.113.2", "destinationIP": "1.0.0.1", "sourcePort": "2",
   "destinationPort": "443"}, "upload": 1, "download": 1, "chains": ["DIRECT"]},
  {"metadata": {"network": "udp", "sourceIP": "192.168.5.21", "destinationIP": "9.9.9.9", "sourcePort": "3",
   "destinationPort": "53"}, "upload": 0, "download": 0, "chains": ["Direct"]}]})";

struct CaptureRig : APIRig {
  testing::LocalHttpServer controller;
  // Filled by the controller's handler, so it stays empty as long as nobody asks the controller.
  std::string seenAuthorization;
  // The handler reads status and body at each request, so a test may change them after the rig is
  // built.
  int controllerStatus = 200;
  std::string controllerBody = kConnections;

  CaptureRig() {
    controller.server().Get("/connections", [this](const httplib::Request& req, httplib::Response& res) {
      seenAuthorization = req.get_header_value("Authorization");
      res.status = controllerStatus;
      res.set_content(controllerBody, "application/json");
    });
    controller.start();
    box.root.write("/proc/net/nf_conntrack", kTable);
    DeviceGroup g;
    g.name = "kids";
    g.enabled = true;
    g.members = {{"192.168.5.20", "", ""}};
    testing::edit(*box.store, &StoreEdit::AddGroup, g);
  }
  void useMihomo(std::string address) {
    box.cfg.update([&](Config& c) {
      c.proxyEngine = "clash";
      c.clash.externalController = std::move(address);
      // The spaces must be trimmed before the secret is sent; the controller is expected to see
      // "Bearer s3cret".
      c.clash.secret = " s3cret ";
    });
  }
  Json capture(const std::string& query = "") {
    auto r = luci("GET", "/api/capture" + query);
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not end the test, and a failed request has no response to read, so JSON
    // null is returned.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }
};

// An answer without rows may carry null in place of an array; both give an empty column.
std::vector<std::string> column(const Json& answer, const char* key) {
  std::vector<std::string> out;
  if (answer["connections"].is_array()) {
    for (const auto& row : answer["connections"]) out.push_back(row[key]);
  }
  return out;
}

TEST(CaptureRoute, ControllerRowsScopedToTheLAN) {
  CaptureRig rig;
  rig.useMihomo(" 127.0.0.1:" + std::to_string(rig.controller.port()) + " ");
  rig.start();

  Json all = rig.capture();
  EXPECT_EQ(rig.seenAuthorization, "Bearer s3cret");
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(column(all, "src_ip"), (std::vector<std::string>{"192.168.5.20", "192.168.5.21"}));
  EXPECT_EQ(column(all, "link_type"), (std::vector<std::string>{"proxy", "direct"}));
  // Upload and download are added, 10 + 5, and given as text. The controller's rows have no packet
  // count, which is reported as "0".
  EXPECT_EQ(all["connections"][0]["bytes"], "15");
  EXPECT_EQ(all["connections"][0]["packets"], "0");
  EXPECT_EQ(all["connections"][0]["state"], "ESTABLISHED");

  // Asking for a source by address lifts the LAN limit: this row is left out of the unfiltered
  // answer above.
  EXPECT_EQ(column(rig.capture("?src=203.0.113.2"), "link_type"), std::vector<std::string>{"direct"});
  EXPECT_EQ(column(rig.capture("?proto=UDP"), "dst_ip"), std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(rig.capture("?limit=1")["total"], 1);
  EXPECT_EQ(rig.capture("?dport=8080").dump(), R"({"connections":[],"total":0})");
  EXPECT_FALSE(rig.box.logged("[抓包]"));
}

TEST(CaptureRoute, ControllerThatCannotBeUsedFallsBackToTheTable) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool stop;
    const char* logLine;
  } cases[] = {
      {"stopped", 200, kConnections, true, "[抓包] mihomo connections API 不可用，回退 conntrack: "},
      {"refusing", 401, "{}", false, "[抓包] mihomo connections API 返回 401，回退 conntrack"},
      {"garbled", 200, "<html>", false, "[抓包] 解析 mihomo connections API 失败，回退 conntrack: "},
  };
  for (const auto& c : cases) {
    CaptureRig rig;
    rig.useMihomo("127.0.0.1:" + std::to_string(rig.controller.port()));
    rig.controllerStatus = c.status;
    rig.controllerBody = c.body;
    // The port was put into the config before this, so the address stays well-formed but nothing
    // listens on it.
    if (c.stop) rig.controller.stop();
    rig.start();
    Json answer = rig.capture("?proto=tcp");
    EXPECT_EQ(column(answer, "dst_ip"), (std::vector<std::string>{"1.1.1.1", "192.168.5.1"})) << c.what;
    EXPECT_EQ(column(answer, "link_type"), (std::vector<std::string>{"proxy", "direct"})) << c.what;
    EXPECT_TRUE(rig.box.logged(c.logLine)) << c.what;
  }
}

TEST(CaptureRoute, TableWhileXrayRuns) {
  CaptureRig rig;
  rig.start();
  Json answer = rig.capture();
  ASSERT_EQ(answer["total"], 3);
  // Addresses and counters come from the first half of the table line, the original direction: 3
  // packets and 300 bytes, not the reply's 4 and 800.
  EXPECT_EQ(answer["connections"][0], (Json{{"proto", "TCP"},
                                            {"state", "ESTABLISHED"},
                                            {"src_ip", "192.168.5.20"},
                                            {"dst_ip", "1.1.1.1"},
                                            {"sport", "40000"},
                                            {"dport", "443"},
                                            {"packets", "3"},
                                            {"bytes", "300"},
                                            {"link_type", "proxy"}}));
  // A UDP line has no state word, so its bracketed flag is shown instead.
  EXPECT_EQ(answer["connections"][2]["state"], "[UNREPLIED]");
  EXPECT_EQ(answer["connections"][2]["link_type"], "direct") << "not a member";
  // With no match the table path answers null, while the controller path answers an empty array;
  // comparing the dumped text keeps the two apart.
  EXPECT_EQ(rig.capture("?src=10.1.1.1").dump(), R"({"connections":null,"total":0})");
  EXPECT_EQ(rig.seenAuthorization, "") << "the controller is not asked";
}

TEST(CaptureRoute, UnreadableTable) {
  CaptureRig rig;
  std::string path = rig.box.root.at("/proc/net/nf_conntrack");
  // A directory in place of the file makes the read fail for any user, whereas root would get past
  // removed permissions.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(makeDirs(path));
  rig.start();
  auto r = rig.luci("GET", "/api/capture");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Json::parse(r->body)["error"], "无法读取 conntrack: read " + path + ": is a directory");
}

}  // namespace
}  // namespace korb
