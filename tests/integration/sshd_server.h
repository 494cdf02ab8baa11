// A real OpenSSH server on 127.0.0.1 for the SSH tests, started by the test
// in a mount namespace of its own: there its own passwd, shadow and PAM file
// are bound over the machine's (a throwaway account with a known password
// exists only for it), and tmpfs lies over /run and /var/log, so the
// machine's accounts, logs and run directory stay untouched.
#pragma once

#include <memory>
#include <string>

#include "core/store/records.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

struct SshdOptions {
  bool usePam = false;
  bool passwordAuthentication = true;
  bool keyboardInteractive = false;
  // The PAM auth line (with usePam).
  std::string pamAuth = "auth required pam_unix.so";
  // The server's sessions see directories of the test as /usr/local and
  // /etc/systemd/system: stand-ins of the server's tools go into its
  // /usr/local/bin (ahead of /usr/bin on the session's path) and what the
  // remote scripts write there is read back through serverPath.
  bool serverTree = false;
  // A PEM bundle the server's sessions trust in place of the machine's
  // certificate authorities (curl there reads it), so they can fetch from a
  // loopback HTTPS fixture; empty: the machine's.
  std::string caBundle;
  // A network namespace the server listens in (its 127.0.0.1), for a
  // service that runs there; none: the machine's loopback.
  const NetNamespace* netns = nullptr;
  // The server listens on 127.0.0.1 and the loopback addresses after it up
  // to this many (127.0.0.2, …), so that several server records, which must
  // differ in their address, can name the one server.
  int loopbackAddresses = 1;
};

class TestSshd {
 public:
  static constexpr const char* kUser = "tandu-ssh-test";
  static constexpr const char* kPassword = "pa ss'\"$(w0rd)";

  explicit TestSshd(SshdOptions opts = {});
  ~TestSshd();

  // Empty when the server runs; else why it does not.
  const std::string& error() const { return error_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The host key's fingerprint as ssh-keygen -l -E sha256 prints it.
  std::string hostKeyFingerprint() const;
  // Restarts the server on the same port with a new host key.
  void replaceHostKey();
  // The server's processes beside its listener: those of every connection,
  // from the first packet until the connection ends.
  size_t sessionProcesses() const;
  // Lets a public key (a .pub file's text) log in.
  void authorize(const std::string& publicKey) const;
  // A file path in the server's directory, which its sessions can read
  // and write.
  std::string file(const std::string& name) const { return dir_.file(name); }
  // With serverTree: where a path under /usr/local or /etc/systemd/system
  // of the server's sessions lies on this side.
  std::string serverPath(const std::string& path) const;
  // With serverTree: puts an executable script into the server's
  // /usr/local/bin.
  void installTool(const std::string& name, const std::string& script) const;

 private:
  void writeFiles();
  void start();
  void stop();

  SshdOptions opts_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
  std::string error_;
};

// A server record that logs in to sshd on 127.0.0.1 with its account's
// password; what the server runs is the caller's to fill in.
inline SelfHostedServer loginRecord(const TestSshd& sshd) {
  SelfHostedServer s;
  s.host = "127.0.0.1";
  s.sshPort = sshd.port();
  s.sshUser = TestSshd::kUser;
  s.sshPassword = TestSshd::kPassword;
  return s;
}

// A private key made by ssh-keygen in dir: the key file's text; its public
// half is in NAME.pub.
std::string makeSshKey(const TempDir& dir, const std::string& name, const std::string& type,
                       const std::string& passphrase);

// Runs a program for a test: its standard output, or "" on failure.
std::string runForTest(const std::vector<std::string>& argv);

}  // namespace korb::testing
