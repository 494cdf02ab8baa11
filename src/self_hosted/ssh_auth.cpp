/*
 * Turns a record's login settings into the list of methods the SSH client tries, refusing missing
 * or unreadable credentials before any connection is made.
 */
#include "self_hosted/ssh_auth.h"

#include "base/strings.h"

namespace korb {

Result<std::vector<SshAuthMethod>> selfHostedSSHAuth(const SelfHostedServer& server) {
  const std::string& method = server.sshAuthMethod.empty() ? std::string("password") : server.sshAuthMethod;
  if (method == "password") {
    if (server.sshPassword.empty()) return fail("SSH 密码不能为空");
    // Some servers offer only keyboard-interactive, so the same password is given for both
    // methods.
    return std::vector<SshAuthMethod>{
        {SshAuthMethod::Kind::Password, server.sshPassword, nullptr},
        {SshAuthMethod::Kind::KeyboardInteractive, server.sshPassword, nullptr},
    };
  }
  if (method == "private_key") {
    const std::string_view text = trimSpace(server.sshPrivateKey);
    // The limit applies after trimming, so surrounding blank space does not count: exactly 65536
    // bytes pass, 65537 fail.
    if (text.empty() || text.size() > kSelfHostedPrivateKeyMaxBytes) {
      return fail("请填写 SSH 私钥，大小不能超过 64 KiB");
    }
    auto key = readSshPrivateKey(std::string(text), server.sshKeyPassphrase);
    if (!key) {
      if (key.error() == SshKeyReadError::NeedsPassphrase) return fail("该 SSH 私钥已加密，请填写私钥密码");
      return fail("SSH 私钥无效、格式不支持或私钥密码不正确（支持 OpenSSH / PEM 私钥）");
    }
    return std::vector<SshAuthMethod>{{SshAuthMethod::Kind::PublicKey, "", std::move(*key)}};
  }
  return fail("不支持的 SSH 登录方式");
}

}  // namespace korb
