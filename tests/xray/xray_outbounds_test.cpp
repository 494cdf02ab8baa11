#include "xray/xray_outbounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/links/link_inspect.h"
#include "core/links/link_test_helpers.h"
#include "core/system/logger.h"
#include "support/test_support.h"

namespace korb {
namespace {

using nlohmann::json;

const std::string kFixtures = std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/links";
using testing::b64;
const std::string& kPin = testing::kTestPin;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ProxyNode node(std::string link, std::string protocol = "") {
  ProxyNode n;
  n.id = 7;
  n.outboundTag = "proxy-7";
  n.link = std::move(link);
  n.protocol = std::move(protocol);
  return n;
}

std::optional<json> build(const std::string& link, const std::string& protocol = "") {
  return parseLinkToOutbound(node(link, protocol));
}

// Collects the process log while it lives.
class LogCapture {
 public:
  LogCapture() : logger_(dir_.file("log"), 100) {
    logger_.setEcho(nullptr);
    setProcessLogger(&logger_);
  }
  ~LogCapture() { setProcessLogger(nullptr); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : logger_.GetAll()) {
      std::string m = e.message;
      // "[Korb] date time file:line: message\n"
      const size_t at = m.find(": [");
      if (at != std::string::npos) m = m.substr(at + 2);
      while (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  Logger logger_;
};

// Every fixture link gives exactly its golden outbound. TANDU_UPDATE_GOLDEN=1
// rewrites the goldens (review the diff before committing it).
TEST(XrayOutbounds, GoldenFixtures) {
  const bool update = std::getenv("TANDU_UPDATE_GOLDEN") != nullptr;
  std::vector<std::filesystem::path> links;
  for (const auto& e : std::filesystem::directory_iterator(kFixtures)) {
    if (e.path().extension() == ".txt") links.push_back(e.path());
  }
  std::sort(links.begin(), links.end());
  ASSERT_GE(links.size(), 20u);
  LogCapture quiet;
  for (const auto& p : links) {
    std::string link = readAll(p.string());
    while (!link.empty() && link.back() == '\n') link.pop_back();
    auto got = build(link, detectProtocolFromLink(link));
    ASSERT_TRUE(got.has_value()) << p.filename();
    auto goldenPath = p;
    goldenPath.replace_extension(".json");
    if (update) {
      std::ofstream(goldenPath) << got->dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      continue;
    }
    auto want = json::parse(readAll(goldenPath.string()), nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << goldenPath;
    EXPECT_EQ(*got, want) << p.filename() << "\n got: " << got->dump(2);
  }
}

TEST(XrayOutbounds, VLESSEdges) {
  auto plain = build("vless://id@h:443");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["streamSettings"], json({{"network", "tcp"}}));
  EXPECT_EQ((*plain)["settings"]["vnext"][0]["users"][0], json({{"id", "id"}, {"encryption", "none"}, {"flow", ""}}));

  auto reality = build("vless://id@h:443?security=reality");
  EXPECT_EQ((*reality)["streamSettings"]["realitySettings"],
            json({{"serverName", ""}, {"fingerprint", "chrome"}, {"publicKey", ""}, {"shortId", ""}}));
  auto tls = build("vless://id@h:443?security=tls");
  EXPECT_EQ((*tls)["streamSettings"]["tlsSettings"], json::object());
  auto tlsCaps = build("vless://id@h:443?security=TLS&type=WS");
  EXPECT_EQ((*tlsCaps)["streamSettings"], json({{"network", "WS"}}));

  EXPECT_EQ((*build("vless://id@h:1?flow=xtls-rprx-vision"))["settings"]["vnext"][0]["users"][0]["flow"],
            "xtls-rprx-vision-udp443");
  EXPECT_EQ((*build("vless://id@h:1?flow=xtls-rprx-vision-udp443"))["settings"]["vnext"][0]["users"][0]["flow"],
            "xtls-rprx-vision-udp443");
  auto split = build("vless://id@h:1?type=splithttp");
  EXPECT_EQ((*split)["streamSettings"],
            json({{"network", "splithttp"}, {"xhttpSettings", {{"path", "/"}, {"mode", "auto"}}}}));
  auto h2 = build("vless://id@h:1?type=h2&host=a.example");
  EXPECT_EQ((*h2)["streamSettings"]["httpSettings"], json({{"path", "/"}, {"host", {"a.example"}}}));
  auto v6 = build("vless://id@[2001:db8::1]:443");
  EXPECT_EQ((*v6)["settings"]["vnext"][0]["address"], "[2001:db8::1]");
  // A path between port and query stays in the port, which is then text.
  auto pathPort = build("vless://id@h:443/?type=ws");
  EXPECT_EQ((*pathPort)["settings"]["vnext"][0]["port"], "443/");
}

TEST(XrayOutbounds, VMessEdges) {
  auto vm = [](const json& payload) { return build("vmess://" + b64(payload.dump())); };
  auto a = vm({{"add", "h"}, {"port", "443"}, {"aid", 0}, {"id", "u"}});
  EXPECT_EQ((*a)["settings"]["vnext"][0]["port"], 443);
  EXPECT_EQ((*a)["settings"]["vnext"][0]["users"][0]["alterId"], 0);
  EXPECT_EQ((*a)["streamSettings"], json({{"network", "tcp"}}));
  auto b = vm({{"add", "h"}, {"port", "https"}, {"aid", "-2"}});
  EXPECT_EQ((*b)["settings"]["vnext"][0]["port"], "https");
  EXPECT_EQ((*b)["settings"]["vnext"][0]["users"][0]["alterId"], -2);
  EXPECT_EQ((*b)["settings"]["vnext"][0]["users"][0]["id"], nullptr);
  auto ws = vm({{"add", "h"}, {"net", "ws"}, {"path", "/p"}});
  EXPECT_EQ((*ws)["streamSettings"]["wsSettings"], json({{"path", "/p"}, {"headers", {{"Host", nullptr}}}}));
  auto emptyTLS = vm({{"add", "h"}, {"tls", ""}});
  EXPECT_FALSE((*emptyTLS)["streamSettings"].contains("security"));
  auto numNet = vm({{"add", 5}, {"net", 2}, {"port", 1e30}});
  EXPECT_EQ((*numNet)["streamSettings"]["network"], "2");
  EXPECT_EQ((*numNet)["settings"]["vnext"][0]["address"], 5);
  auto nullPayload = build("vmess://" + b64("null"));
  ASSERT_TRUE(nullPayload);
  EXPECT_EQ((*nullPayload)["settings"]["vnext"][0]["address"], nullptr);
  EXPECT_EQ((*nullPayload)["settings"]["vnext"][0]["port"], nullptr);
}

TEST(XrayOutbounds, SameServerSameOutbound) {
  const std::string at = "ss://" + b64("aes-256-gcm:pw") + "@s.example:8388#a";
  const std::string whole = "ss://" + b64("aes-256-gcm:pw@s.example:8388") + "#b";
  EXPECT_EQ(build(at), build(whole));
  EXPECT_FALSE((*build(at)).contains("streamSettings"));
  EXPECT_EQ(build("hy2://a@h:1?sni=s"), build("hysteria2://a@h:1?sni=s"));
}

TEST(XrayOutbounds, SOCKSCredentials) {
  auto coded = build("socks://" + b64("u:p") + "@h:1080");
  EXPECT_EQ((*coded)["settings"]["servers"][0]["users"], json::array({{{"user", "u"}, {"pass", "p"}}}));
  auto plain = build("socks5://name@h:1080");
  EXPECT_EQ((*plain)["settings"]["servers"][0]["users"], json::array({{{"user", "name"}, {"pass", ""}}}));
  auto none = build("socks5://h:1080");
  EXPECT_FALSE((*none)["settings"]["servers"][0].contains("users"));
  EXPECT_FALSE(none->contains("streamSettings"));
}

TEST(XrayOutbounds, TrojanEdges) {
  auto t = [](const std::string& q) { return *build("trojan://pw@t.example" + q); };
  EXPECT_EQ(t("")["settings"]["servers"][0]["port"], 443);
  EXPECT_EQ(t("")["streamSettings"]["tlsSettings"], json({{"serverName", "t.example"}}));
  EXPECT_EQ(t(":443?type=RAW")["streamSettings"]["network"], "tcp");
  EXPECT_EQ(t(":443?type=%20ws")["streamSettings"],
            json({{"network", " ws"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "t.example"}}}}));
  // The engine refuses a file that asks to skip the certificate check; the
  // link's wish is left out and the certificate checked.
  for (const char* insecure : {"allowInsecure=1", "allowinsecure=1", "allow_insecure=TRUE", "insecure=1"}) {
    EXPECT_EQ(t(std::string(":443?") + insecure)["streamSettings"]["tlsSettings"], json({{"serverName", "t.example"}}))
        << insecure;
  }
  EXPECT_FALSE(t(":443?alpn=default")["streamSettings"]["tlsSettings"].contains("alpn"));
  EXPECT_EQ(t(":443?alpn=h2,%20,%20http/1.1%20,DEFAULT")["streamSettings"]["tlsSettings"]["alpn"],
            json({"h2", "http/1.1"}));
  EXPECT_EQ(t(":443?security=none&type=ws")["streamSettings"],
            json({{"network", "ws"}, {"wsSettings", {{"path", "/"}}}}));
  EXPECT_EQ(t(":443?security=reality")["streamSettings"]["realitySettings"]["serverName"], "");
}

TEST(XrayOutbounds, Hysteria2Edges) {
  auto h = [](const std::string& rest) { return *build("hysteria2://auth@h.example" + rest); };
  EXPECT_EQ(h("")["settings"], json({{"version", 2}, {"address", "h.example"}, {"port", 443}}));
  EXPECT_EQ(h(":0")["settings"]["port"], 443);
  for (const char* insecure : {"insecure=TRUE", "insecure=1", "insecure=true"}) {
    EXPECT_EQ(h(std::string(":443?") + insecure)["streamSettings"]["tlsSettings"],
              json({{"serverName", "h.example"}, {"alpn", {"h3"}}}))
        << insecure;
  }
  EXPECT_EQ(h(":443?alpn=h3,%20h2")["streamSettings"]["tlsSettings"]["alpn"], json({"h3", " h2"}));
  EXPECT_EQ(h(":443?alpn=h3,,")["streamSettings"]["tlsSettings"]["alpn"], json({"h3", "", ""}));
  EXPECT_FALSE(h(":443?obfs=salamander")["streamSettings"].contains("finalmask"));
  EXPECT_FALSE(h(":443?obfs=SALAMANDER&obfs-password=x")["streamSettings"].contains("finalmask"));
  EXPECT_EQ(h(":443?down=50")["streamSettings"]["finalmask"], json({{"quicParams", {{"brutalDown", "50"}}}}));
}

TEST(XrayOutbounds, HTTPEdges) {
  auto https = *build("https://h.example");
  EXPECT_EQ(https["streamSettings"]["tlsSettings"]["serverName"], "h.example");
  EXPECT_EQ(https["settings"]["servers"][0]["port"], 443);
  auto http = *build("http://u@h.example");
  EXPECT_FALSE(http.contains("streamSettings"));
  EXPECT_EQ(http["settings"]["servers"][0]["users"], json::array({{{"user", "u"}, {"pass", ""}}}));
  EXPECT_EQ((*build("http://[::1]:8080"))["settings"]["servers"][0]["address"], "::1");
}

TEST(XrayOutbounds, Pins) {
  const std::string pin = "pinSHA256=" + kPin;
  auto trojan = build("trojan://pw@h:443?insecure=1&" + pin);
  ASSERT_TRUE(trojan);
  EXPECT_EQ((*trojan)["streamSettings"]["tlsSettings"], json({{"serverName", "h"}, {"pinnedPeerCertSha256", kPin}}));
  auto hy = build("hy2://a@h:443?insecure=1&" + pin);
  ASSERT_TRUE(hy);
  EXPECT_FALSE((*hy)["streamSettings"]["tlsSettings"].contains("allowInsecure"));
  EXPECT_TRUE(build("https://h?" + pin).has_value());
  EXPECT_TRUE(build("vless://id@h:443?security=tls&" + pin).has_value());
  // A pin where there is no TLS makes the node unusable.
  for (const std::string& link : {"vless://id@h:443?security=reality&" + pin, "vless://id@h:443?" + pin,
                                  "http://h:80?" + pin, "socks5://h:1?" + pin, "trojan://pw@h:443?security=none&" + pin,
                                  "vmess://" + b64(R"({"add":"h","pinSHA256":")" + kPin + "\"}")}) {
    EXPECT_FALSE(build(link).has_value()) << link;
  }
  // An ss link with a query keeps it in the port; the pin still finds no TLS.
  EXPECT_FALSE(build("ss://" + b64("m:p") + "@h:1?" + pin).has_value());
}

// Every refusal gives nothing, with exactly the log line it is known by.
TEST(XrayOutbounds, Refusals) {
  struct Case {
    std::string link;
    std::string protocol;
    std::vector<std::string> logs;
  } cases[] = {
      {"tuic://u:p@h:443", "tuic", {"[Xray] 不支持 tuic 协议（仅 mihomo 内核支持）"}},
      {"wg://k@h:51820", "", {"[Xray] 不支持  协议（仅 mihomo 内核支持）"}},
      // The scheme only: what follows "://" can carry credentials.
      {"unknown://user:secret@h", "vless", {"[Xray] 不支持的链接协议: unknown"}},
      {"VLESS://id@h:443", "", {"[Xray] 不支持的链接协议: VLESS"}},
      {"abcdefghijklmnopqrstuvwxyz://x", "", {"[Xray] 不支持的链接协议: abcdefghijklmnopqrst"}},
      {"user:secret@h", "", {"[Xray] 不支持的链接协议: "}},
      {"", "", {"[Xray] 不支持的链接协议: "}},
      {"x://a", "WG", {"[Xray] 不支持 WG 协议（仅 mihomo 内核支持）"}},
      {"ss://!!!@h:1", "", {"[Xray] SS base64 解码失败: illegal base64 data at input byte 0"}},
      {"ss://" + b64("nocolon") + "@h:1", "", {"[Xray] SS 凭证格式错误"}},
      {"ss://" + b64("m:p@hostonly"), "", {}},
      {"ss://" + b64("m:p") + "@h", "", {}},
      {"hysteria2://h.example:443", "", {"[Xray] Hysteria2 链接缺少 @"}},
      {"hy2://a@:443", "", {}},
      {"vless://no-at-sign", "", {}},
      {"vless://id@no-port", "", {}},
      {"trojan://no-at", "", {}},
      {"trojan://pw@:443", "", {}},
      {"trojan://pw@h:443,8443", "", {}},
      {"trojan://pw@2001:db8::1:443", "", {}},
      {"hy2://a@h:20000-30000", "", {}},
      {"vless://id@h:443#100%", "", {}},
      {"socks5://u@h", "", {}},
      {"http://h:0", "", {}},
      {"https://:443", "", {}},
      {"vmess://not-base64!", "", {}},
      {"vmess://" + b64("[1,2]"), "", {}},
      {"trojan://pw@h:443?pinSHA256=abcd", "", {}},
      {std::string("vless://id@h:443\x01"), "", {}},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    EXPECT_FALSE(build(c.link, c.protocol).has_value()) << c.link;
    EXPECT_EQ(cap.messages(), c.logs) << c.link;
  }
}

// A payload nested this deep used to be copied and written recursively and
// overflowed the stack; it is refused now.
TEST(XrayOutbounds, DeeplyNestedVMessPayloadIsRefused) {
  const size_t depth = 200000;
  const std::string payload = "{\"add\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string link = "vmess://" + b64(payload);
  EXPECT_FALSE(build(link).has_value());
  EXPECT_EQ(extractServerAddrFromLink(link), "");
}

TEST(XrayOutbounds, InvalidUTF8IsKeptForTheWriterToReplace) {
  auto o = build("vless://id@h\xff:1?security=tls&sni=%ff");
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["streamSettings"]["tlsSettings"]["serverName"], "\xff");
  const std::string text = o->dump(-1, ' ', false, json::error_handler_t::replace);
  EXPECT_NE(text.find("\"h\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(XrayOutbounds, NoticesOfReadLinks) {
  LogCapture cap;
  ASSERT_TRUE(build("socks://" + b64("alice:secret") + "@s.example:1080"));
  ASSERT_TRUE(build("hy2://a@h.example:8443?sni=s.example&obfs=salamander"));
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"[Xray] SOCKS5 节点: s.example:1080 (user=alice)",
                                      "[Xray] Hysteria2 节点: h.example:8443 (sni=s.example, obfs=salamander)"}));
}

TEST(XrayOutbounds, MihomoLabelWithCommonScheme) {
  LogCapture quiet;
  EXPECT_TRUE(build("trojan://pw@h:443", "tuic").has_value());
}

TEST(XrayOutbounds, TagIsKeptAsGiven) {
  ProxyNode n = node("socks5://h:1");
  n.outboundTag = "";
  LogCapture quiet;
  auto o = parseLinkToOutbound(n);
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["tag"], "");
  n.link = "  \t socks5://h:1 \n";
  EXPECT_TRUE(parseLinkToOutbound(n).has_value());
}

}  // namespace
}  // namespace korb
