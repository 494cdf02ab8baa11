// What a failed node test quotes of its throw-away engine: the last lines
// only, bounded, one line of text, and none of the node's credentials.
#include "core/engine/node_test_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korb {
namespace {

TEST(EngineOutputTail, KeepsTheLastLinesAsOneLine) {
  struct Case {
    std::string name, output, want;
  } cases[] = {
      {"nothing said", "", ""},
      {"blanks only", "\n  \r\n\n", ""},
      {"one line", "Failed to start: bind: address already in use\n", "Failed to start: bind: address already in use"},
      {"the last three, blank lines skipped",
       "Xray 26.1.23\nA unified platform.\n\n[Info] Reading config\r\nFailed to start: x\n\n",
       "A unified platform. | [Info] Reading config | Failed to start: x"},
      {"no final line break", "a line\nlast words", "a line | last words"},
      {"control characters escaped", "red \x1b[31mtext\x7f\tend\x01", "red \\x1b[31mtext\\x7f\\tend\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(engineOutputTail(c.output, {}), c.want) << c.name;
}

TEST(EngineOutputTail, IsBoundedAndCutsNoCharacterInHalf) {
  // One long line of three-byte characters: the tail keeps its end.
  std::string line;
  for (int i = 0; i < 400; ++i) line += "端";
  const std::string tail = engineOutputTail("first\n" + line + "口\n", {});
  EXPECT_LE(tail.size(), 512u + std::string("…").size());
  EXPECT_EQ(tail.rfind("…", 0), 0u);
  EXPECT_TRUE(tail.ends_with("端口"));
  // Whole characters after the mark: every piece is a full "端" or "口".
  EXPECT_EQ((tail.size() - std::string("…").size()) % 3, 0u);

  // Memory stays flat whatever the engine wrote: 64 KiB of one line.
  EXPECT_LE(engineOutputTail(std::string(65536, 'x'), {}).size(), 520u);
}

TEST(EngineOutputTail, ShowsNoneOfTheNodesSecrets) {
  const std::vector<std::string> secrets = {"b831381d-6324-4d53-ad4f-8cda48b30811", "203.0.113.9", "p\"w\\x1",
                                            "203.0.113.99", "ok"};
  struct Case {
    std::string name, output, want;
  } cases[] = {
      {"an id and an address in Xray's words",
       "Failed to start: main: failed to load config files > common/uuid: invalid UUID: "
       "b831381d-6324-4d53-ad4f-8cda48b30811 at 203.0.113.9:443",
       "Failed to start: main: failed to load config files > common/uuid: invalid UUID: *** at ***:443"},
      // The longer address first: the shorter one inside it leaves no "9".
      {"one secret inside another", "dial tcp 203.0.113.99:443: refused", "dial tcp ***:443: refused"},
      {"as mihomo quotes a message", R"(level=fatal msg="proxy 0: bad password p\"w\\x1")",
       R"(level=fatal msg="proxy 0: bad password ***")"},
      {"as written", "password p\"w\\x1 refused", "password *** refused"},
      {"texts too short to hide stay", "ok: listen ok", "ok: listen ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(engineOutputTail(c.output, secrets), c.want) << c.name;
}

// A node on this machine's loopback stays shown: the engine's words about
// its own listener name that address too.
TEST(NodeTestSecrets, AreWhereAndHowToGetInButNotWhatKind) {
  // An Xray outbound and a mihomo proxy as the test files hold them.
  const auto entries = nlohmann::json::parse(R"([
    {"tag": "test-proxy", "protocol": "vmess",
     "settings": {"vnext": [{"address": "node.example.com", "port": 443,
                             "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "security": "auto"}]}]},
     "streamSettings": {"network": "ws", "security": "tls",
                        "wsSettings": {"path": "/secret-path", "headers": {"Host": "cdn.example.com"}},
                        "sockopt": {"mark": 255, "domainStrategy": "UseIPv4"}}},
    {"name": "proxy-2", "type": "trojan", "server": "203.0.113.9", "port": 443, "password": "hunter22",
     "dialer-proxy": "proxy-3", "client-fingerprint": "chrome", "udp": true},
    {"name": "proxy-3", "type": "socks5", "server": "127.0.0.1", "port": 1080}
  ])");
  const std::vector<std::string> want = {"/secret-path",    "203.0.113.9", "b831381d-6324-4d53-ad4f-8cda48b30811",
                                         "cdn.example.com", "hunter22",    "node.example.com"};
  EXPECT_EQ(nodeTestSecrets(entries), want);
}

}  // namespace
}  // namespace korb
