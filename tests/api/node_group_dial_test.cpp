// The node-group reachability test: the address each share link gives, and
// rows that come back in request order with at most eight dials at once.
#include "api/node_group_dial.h"

#include <gtest/gtest.h>

#include <map>

#include "base/base64.h"
#include "support/blocked_listener.h"
#include "support/local_http.h"
#include "support/socket_probes.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// Checks first how a share link is reduced to a host and a port, then dials such links on
// loopback. dialNodes takes IDs, a lookup that may find no node and a timeout, and gives one row
// for each distinct ID. The dials meet real sockets: a server that answers, a port whose server
// has gone, and a listener that leaves connections hanging until the timeout.
TEST(ExtractAddrPort, EveryLinkForm) {
  struct Case {
    std::string link;
    // The port is text. A vmess link may give it as 443, "8443" or 443.0, which becomes 443, and a
    // missing one stays empty while the host is kept. An IPv6 host keeps its brackets.
    std::string host, port;
  } cases[] = {
      {"vless://uuid@hk.example.com:443?security=reality#HK", "hk.example.com", "443"},
      {"  trojan://pw@tr.example.net:443?sni=x&type=ws#name  ", "tr.example.net", "443"},
      {"trojan://pw@tr.example.net:443/ws?x=1", "tr.example.net", "443/ws"},
      {"ss://" + base64Encode("aes-128-gcm:secret@ss.example.org:8388") + "#all-base64", "ss.example.org", "8388"},
      {"ss://" + base64Encode("aes-128-gcm:secret") + "@ss.example.org:8388?plugin=x#n", "ss.example.org", "8388"},
      {"vmess://" + base64Encode(R"({"add":"vm.example.com","port":443})") + "#x", "vm.example.com", "443"},
      {"vmess://" + base64Encode(R"({"add":"vm.example.com","port":"8443"})"), "vm.example.com", "8443"},
      {"vmess://" + base64Encode(R"({"add":"vm.example.com","port":443.0})"), "vm.example.com", "443"},
      {"vmess://" + base64Encode(R"({"add":"vm.example.com"})"), "vm.example.com", ""},
      {"vmess://" + base64Encode("not json"), "", ""},
      {"socks5://u:p@10.0.0.1:1080", "10.0.0.1", "1080"},
      {"http://proxy.example:8080", "proxy.example", "8080"},
      {"hysteria2://auth@hy.example:443?obfs=x", "hy.example", "443"},
      {"trojan://pw@[2001:db8::1]:443", "[2001:db8::1]", "443"},
      {"no address at all", "", ""},
  };
  for (const auto& c : cases) {
    AddrPort got = extractAddrPort(c.link);
    EXPECT_EQ(got.host, c.host) << c.link;
    EXPECT_EQ(got.port, c.port) << c.link;
  }
}

TEST(DialNodes, RowsInRequestOrder) {
  testing::LocalHttpServer open;
  open.start();
  int closed = 0;
  {
    // Started only to obtain a port number. When the block ends the server is gone, so a dial to
    // that port is refused at once instead of timing out.
    testing::LocalHttpServer gone;
    gone.start();
    closed = gone.port();
  }
  std::map<int32_t, ProxyNode> nodes;
  auto add = [&](int32_t id, std::string name, std::string link) {
    ProxyNode n;
    n.id = id;
    n.name = std::move(name);
    n.link = std::move(link);
    nodes[id] = n;
  };
  add(1, "open", "vless://id@127.0.0.1:" + std::to_string(open.port()) + "#a");
  add(2, "closed", "trojan://pw@127.0.0.1:" + std::to_string(closed) + "?sni=x#b");
  add(3, "no port", "vmess://" + base64Encode(R"({"add":"127.0.0.1"})"));
  // An unknown ID such as 9 gives nullopt, which must become a failed row and not a gap in the
  // list.
  auto lookup = [&](int32_t id) -> std::optional<ProxyNode> {
    auto it = nodes.find(id);
    if (it == nodes.end()) return std::nullopt;
    return it->second;
  };
  // A repeated ID is dialled once, at its first place.
  auto rows = dialNodes({2, 9, 1, 3, 1, 2}, lookup, 2s);
  // Six IDs were asked for; 1 and 2 came twice, which leaves the rows 2, 9, 1 and 3.
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> summary;
  for (const auto& r : rows) summary.push_back(std::to_string(r.nodeId) + " " + r.name + " " + r.status);
  // The two spaces after 9 surround an empty name, since no node was found to give one.
  EXPECT_EQ(summary, (std::vector<std::string>{"2 closed fail", "9  fail", "1 open ok", "3 no port fail"}));
  EXPECT_EQ(rows[0].address, "127.0.0.1:" + std::to_string(closed));
  // The text quotes the system's own connect error, so it is compared only where the probe says
  // the error numbers can be relied on.
  if (testing::soErrorSpeaksTargetErrno()) {
    EXPECT_EQ(rows[0].error, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
  }
  EXPECT_EQ(rows[1].error, "节点不存在");
  EXPECT_EQ(rows[1].address, "");
  EXPECT_EQ(rows[2].error, "");
  EXPECT_EQ(rows[3].error, "无法解析地址");
  // With no port to dial there is nothing to time.
  EXPECT_EQ(rows[3].latencyMs, 0);

  // An ordered_json keeps its keys in the order they were set, so comparing the dumps also checks
  // the field order. A row without an error has no error key at all.
  nlohmann::ordered_json ok = rows[2], missing = rows[1];
  // The latency is measured, so the expected text takes it from the row itself.
  EXPECT_EQ(ok.dump(), R"({"node_id":1,"name":"open","address":"127.0.0.1:)" + std::to_string(open.port()) +
                           R"(","status":"ok","latency":)" + std::to_string(rows[2].latencyMs) + "}");
  EXPECT_EQ(missing.dump(), R"({"node_id":9,"name":"","address":"","status":"fail","latency":0,"error":"节点不存在"})");
  EXPECT_TRUE(dialNodes({}, lookup, 2s).empty());
}

TEST(DialNodes, AtMostEightAtOnce) {
  testing::BlockedListener blocked;
  ASSERT_GT(blocked.port(), 0);
  ProxyNode n;
  n.name = "silent";
  n.link = "vless://id@127.0.0.1:" + std::to_string(blocked.port());
  // The IDs must differ, because a repeated one is dialled only once and sixteen equal ones would
  // make a single dial.
  std::vector<int32_t> ids(16);
  for (int i = 0; i < 16; ++i) ids[i] = i + 1;
  // Long beside a loaded machine's delays: eight rounds never pass for two.
  const auto timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto rows = dialNodes(
      ids, [&](int32_t) { return std::optional<ProxyNode>(n); }, timeout);
  auto took = std::chrono::steady_clock::now() - start;
  for (const auto& r : rows) EXPECT_EQ(r.status, "fail");
  // Sixteen silent servers take two rounds of eight: not one round (all at
  // once), not sixteen (one after another).
  EXPECT_GE(took, 2 * timeout - 50ms);
  // Two rounds of 1 s give at least 2 s, less 50 ms for timer slack. The upper limit is far off
  // for the sake of slow machines, but dialling two at a time would already take 8 s and fail.
  EXPECT_LT(took, 8 * timeout);
}

}  // namespace
}  // namespace korb
