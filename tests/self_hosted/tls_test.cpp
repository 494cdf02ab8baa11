// TLS settings of a server: their checks per mode, the call of the
// certificate script and what its output leaves in the record.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "self_hosted/self_hosted_scripts.h"
#include "self_hosted/self_hosted_tls.h"
#include "support/shell_lint.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

namespace korb {
namespace {

SelfHostedServer server(std::string mode) {
  SelfHostedServer s;
  s.host = "203.0.113.9";
  s.sshPort = 22;
  s.xrayPort = 443;
  s.tlsMode = std::move(mode);
  return s;
}

SelfHostedLink link(std::string protocol, int32_t port) {
  SelfHostedLink l;
  l.protocol = std::move(protocol);
  l.port = port;
  return l;
}

TEST(SelfHostedTLS, SettingsPerMode) {
  // server(mode) with a certificate name, a mail address and files on the
  // server.
  auto tls = [](const char* mode, const char* name, const char* email = "", const char* cert = "",
                const char* key = "") {
    SelfHostedServer s = server(mode);
    s.tlsName = name;
    s.tlsEmail = email;
    s.tlsCertFile = cert;
    s.tlsKeyFile = key;
    return s;
  };
  auto with = [](SelfHostedServer s, const std::function<void(SelfHostedServer&)>& change) {
    change(s);
    return s;
  };
  constexpr const char* kMail = "me@mail.example";
  const SelfHostedServer acme = tls("acme", "vpn.example", kMail);
  struct Case {
    const char* what;
    SelfHostedServer s;
    const char* error;  // null: accepted
  } cases[] = {
      {"self-signed for the host", server(""), nullptr},
      {"self-signed for an IPv6 name", tls("selfsigned", "2001:db8::1"), nullptr},
      {"self-signed for no usable name", with(server("selfsigned"), [](auto& s) { s.host = ""; }),
       "证书名称必须为有效 IP 或域名"},
      {"self-signed for a URL", tls("selfsigned", "https://a.example/x"), "证书名称必须为有效 IP 或域名"},
      {"ACME", acme, nullptr},
      {"ACME for an IP", tls("acme", "192.0.2.1", kMail), "请填写有效的 TLS 域名"},
      {"ACME for a name without a dot", tls("acme", "vpn", kMail), "自动申请需要域名和有效邮箱"},
      {"ACME mail without a dot after @", tls("acme", "vpn.example", "me@mail"), "自动申请需要域名和有效邮箱"},
      {"ACME mail with a blank", tls("acme", "vpn.example", "m e@mail.example"), "自动申请需要域名和有效邮箱"},
      {"ACME with Xray on 80", with(acme, [](auto& s) { s.xrayPort = 80; }), "自动申请及续期需要空闲的 TCP 80 端口"},
      {"ACME with a trojan link on 80", with(acme, [](auto& s) { s.links.push_back(link("trojan", 80)); }),
       "自动申请及续期需要空闲的 TCP 80 端口"},
      {"ACME with a hysteria2 link on 80", with(acme, [](auto& s) { s.links.push_back(link("hysteria2", 80)); }),
       nullptr},
      {"files on the server", tls("existing", "vpn.example", "", "/c.pem", "/k.pem"), nullptr},
      {"only a certificate path", tls("", "vpn.example", "", "/c.pem"), "请填写远端证书和私钥的绝对路径"},
      {"a path with a line break", tls("existing", "vpn.example", "", "/c.pem", "/k\n.pem"),
       "请填写远端证书和私钥的绝对路径"},
      {"files without a name", tls("existing", "", "", "/c.pem", "/k.pem"), "请填写有效的 TLS 域名"},
      {"an upload without a pair", with(tls("existing", "vpn.example"), [](auto& s) { s.tlsSource = "local"; }),
       "请选择 PEM 证书链（最多 256 KiB）及未加密的 PEM 私钥（最多 64 KiB）"},
      {"an unknown mode", server("manual"), "不支持的证书处理方式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = validateSelfHostedTLS(c.s);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(SelfHostedTLS, WhoNeedsACertificate) {
  SelfHostedServer s = server("");
  EXPECT_FALSE(hasSelfHostedTLS(s));
  EXPECT_FALSE(needsSelfHostedTLS(s));
  EXPECT_TRUE(needsSelfHostedLinkTLS(s, "trojan"));
  EXPECT_FALSE(needsSelfHostedLinkTLS(s, "vmess"));
  s.links = {link("vless", 0), link("hysteria2", 8443)};
  EXPECT_TRUE(hasSelfHostedTLS(s));
  s.links = {link("no-such-protocol", 0)};
  EXPECT_FALSE(hasSelfHostedTLS(s));
  s.tlsMode = "existing";
  s.tlsSource = "local";
  EXPECT_TRUE(needsSelfHostedTLS(s));
  EXPECT_TRUE(needsSelfHostedLinkTLS(s, "vmess"));
}

TEST(SelfHostedTLS, TheScriptGetsValuesOnlyAsArgumentsAndInput) {
  SelfHostedServer s = server("acme");
  s.tlsName = "vpn.example";
  s.tlsEmail = "o'brien+$(reboot)@mail.example";
  s.tlsFingerprint = std::string(64, 'a');
  SelfHostedTLSCall call = selfHostedTLSCall(s);
  EXPECT_EQ(call.script, selfHostedScript(SelfHostedScript::TLSCertificate));
  EXPECT_EQ(call.args, (std::vector<std::string>{"acme", "vpn.example", s.tlsEmail, "", "", ""}));
  EXPECT_EQ(call.input, "");
  EXPECT_EQ(call.timeout, std::chrono::seconds(480));
  EXPECT_EQ(call.script.find(s.tlsEmail), std::string_view::npos);

  s = server("");  // self-signed: the saved fingerprint guards the pinned certificate
  s.tlsFingerprint = std::string(64, 'b');
  EXPECT_EQ(selfHostedTLSCall(s).args,
            (std::vector<std::string>{"selfsigned", "203.0.113.9", "", "", "", std::string(64, 'b')}));

  s = server("existing");
  s.tlsSource = "local";
  s.tlsName = "vpn.example";
  s.tlsCertPem = "CERT";
  s.tlsKeyPem = "KEY";
  call = selfHostedTLSCall(s);
  EXPECT_EQ(call.args, (std::vector<std::string>{"upload", "vpn.example", "", "", "", ""}));
  EXPECT_EQ(call.input, "Q0VSVA==\nS0VZ\n");
  for (const auto& a : call.args) EXPECT_EQ(a.find("KEY"), std::string::npos);
}

TEST(SelfHostedTLS, TheFingerprintOfASelfSignedRun) {
  SelfHostedServer s = server("");
  const std::string fp(64, 'c');
  EXPECT_TRUE(recordSelfHostedTLSResult(s, "noise\nKORB_TLS_SHA256=" + fp + "\nwarning on stderr\n"));
  EXPECT_EQ(s.tlsFingerprint, fp);
  for (const std::string& out :
       {std::string("KORB_TLS_SHA256=") + std::string(63, 'c'), std::string("KORB_TLS_SHA256=") + std::string(64, 'C'),
        std::string("x KORB_TLS_SHA256=") + fp, std::string()}) {
    SelfHostedServer t = server("selfsigned");
    auto st = recordSelfHostedTLSResult(t, out);
    ASSERT_FALSE(st) << out;
    EXPECT_EQ(st.error().message(), "无法读取 TLS 证书指纹");
    EXPECT_EQ(t.tlsFingerprint, "");
  }
  // Other modes do not read the output and keep what the record holds.
  SelfHostedServer acme = server("acme");
  acme.tlsFingerprint = "kept";
  EXPECT_TRUE(recordSelfHostedTLSResult(acme, "KORB_TLS_SHA256=" + fp));
  EXPECT_EQ(acme.tlsFingerprint, "kept");
  EXPECT_EQ(selfHostedTLSFailure("Unknown TLS certificate mode").message(),
            "TLS 证书处理失败: Unknown TLS certificate mode");
}

// The embedded script is the file, and shell tools find nothing wrong in it.
TEST(SelfHostedScripts, EmbeddedScriptsParse) {
  const std::string dir = std::string(TANDU_SOURCE_DIR) + "/src/self_hosted/scripts/";
  auto file = readFile(dir + "tls_certificate.sh");
  ASSERT_TRUE(file);
  EXPECT_EQ(selfHostedScript(SelfHostedScript::TLSCertificate), *file);
  EXPECT_EQ(embeddedSelfHostedScript("no-such.sh"), "");

  testing::TempDir tmp;
  const std::string path = tmp.file("tls_certificate.sh");
  ASSERT_TRUE(writeFile(path, *file, 0644));
  testing::lintShellScript(path, testing::ShellDialect::bash);
}

}  // namespace
}  // namespace korb
