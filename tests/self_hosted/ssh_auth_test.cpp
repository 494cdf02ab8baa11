// The login methods a server record gives, and which keyboard-interactive
// prompts get the password. Keys are made by ssh-keygen for each run.
#include "self_hosted/ssh_auth.h"

#include <gtest/gtest.h>

#include "base/command.h"
#include "base/files.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;

// A private key file's text made by ssh-keygen (type, format, passphrase).
std::string makeKey(const testing::TempDir& dir, const std::string& name, const std::vector<std::string>& opts) {
  Command c{{"ssh-keygen", "-q", "-f", dir.file(name), "-C", ""}};
  c.argv.insert(c.argv.end(), opts.begin(), opts.end());
  c.timeout = 60s;
  auto res = SystemCommandRunner().run(c);
  EXPECT_TRUE(res && res->ok()) << (res ? res->err : res.error().message());
  auto text = readFile(dir.file(name));
  return text ? *text : "";
}

SelfHostedServer withKey(std::string key, std::string passphrase = "") {
  SelfHostedServer s;
  s.sshAuthMethod = "private_key";
  s.sshPrivateKey = std::move(key);
  s.sshKeyPassphrase = std::move(passphrase);
  return s;
}

TEST(SelfHostedSSHAuth, MethodsAndErrorsOfARecord) {
  if (!SystemCommandRunner().lookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is missing (openssh-client)";
  testing::TempDir dir;
  const std::string ed25519 = makeKey(dir, "ed", {"-t", "ed25519", "-N", ""});
  const std::string ed25519Locked = makeKey(dir, "edl", {"-t", "ed25519", "-N", "open sesame"});
  const std::string rsaPem = makeKey(dir, "rsa", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", ""});
  const std::string rsaPemLocked = makeKey(dir, "rsal", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "pem pass"});
  const std::string ecdsaPkcs8 = makeKey(dir, "ec", {"-t", "ecdsa", "-m", "PKCS8", "-N", ""});

  const char* kEncrypted = "该 SSH 私钥已加密，请填写私钥密码";
  const char* kInvalid = "SSH 私钥无效、格式不支持或私钥密码不正确（支持 OpenSSH / PEM 私钥）";
  const char* kSize = "请填写 SSH 私钥，大小不能超过 64 KiB";
  SelfHostedServer password;
  password.sshPassword = " secret ";
  SelfHostedServer noPassword;
  noPassword.sshAuthMethod = "password";
  SelfHostedServer other;
  other.sshAuthMethod = "certificate";
  struct Case {
    const char* name;
    SelfHostedServer server;
    std::string error;  // empty: methods expected
    std::vector<SshAuthMethod::Kind> kinds;
  } cases[] = {
      {"password by default", password, "", {SshAuthMethod::Kind::Password, SshAuthMethod::Kind::KeyboardInteractive}},
      {"empty password", noPassword, "SSH 密码不能为空", {}},
      {"unknown method", other, "不支持的 SSH 登录方式", {}},
      {"ed25519", withKey("\n" + ed25519 + "\n\n"), "", {SshAuthMethod::Kind::PublicKey}},
      {"unencrypted key ignores a passphrase", withKey(ed25519, "unused"), "", {SshAuthMethod::Kind::PublicKey}},
      {"encrypted key with its passphrase",
       withKey(ed25519Locked, "open sesame"),
       "",
       {SshAuthMethod::Kind::PublicKey}},
      {"encrypted key without one", withKey(ed25519Locked), kEncrypted, {}},
      {"encrypted key, wrong passphrase", withKey(ed25519Locked, "wrong"), kInvalid, {}},
      {"PEM RSA", withKey(rsaPem), "", {SshAuthMethod::Kind::PublicKey}},
      {"encrypted PEM with its passphrase", withKey(rsaPemLocked, "pem pass"), "", {SshAuthMethod::Kind::PublicKey}},
      {"encrypted PEM without one", withKey(rsaPemLocked), kEncrypted, {}},
      {"PKCS#8 ECDSA", withKey(ecdsaPkcs8), "", {SshAuthMethod::Kind::PublicKey}},
      {"not a key",
       withKey("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"),
       kInvalid,
       {}},
      {"a public key", withKey("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO0 x"), kInvalid, {}},
      {"empty key", withKey(" \n "), kSize, {}},
      {"over 64 KiB", withKey(std::string(65537, 'A')), kSize, {}},
  };
  for (const auto& c : cases) {
    auto got = selfHostedSSHAuth(c.server);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    std::vector<SshAuthMethod::Kind> kinds;
    for (const auto& m : *got) {
      kinds.push_back(m.kind);
      if (m.kind == SshAuthMethod::Kind::PublicKey) {
        EXPECT_TRUE(m.key) << c.name;
      } else {
        EXPECT_EQ(m.password, " secret ") << c.name << ": the password is used as typed";
      }
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
}

TEST(SelfHostedSSHAuth, OnlyPasswordPromptsGetThePassword) {
  struct Case {
    const char* prompt;
    bool echo;
    bool password;
  } cases[] = {
      {"Password: ", false, true},
      {"root@vps's password: ", false, true},
      {"(root@203.0.113.5) Password:", false, true},
      {"密码：", false, true},
      {"请输入登录口令：", false, true},
      {"Password: ", true, false},  // shown as typed: not a secret prompt
      {"Verification code: ", false, false},
      {"One-time password (OATH) for `root': ", false, false},
      {"Enter your OTP: ", false, false},
      {"Duo two-factor login", false, false},
      {"验证码：", false, false},
      {"动态密码：", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPasswordPrompt(c.prompt, c.echo), c.password) << c.prompt;
}

}  // namespace
}  // namespace korb
