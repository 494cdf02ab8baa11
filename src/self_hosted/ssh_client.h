// The SSH client over libssh, the only code that speaks to the library:
// connection, key exchange, login and one command per channel, all driven
// from the caller's thread with the socket and the stop signal polled
// together, so every wait keeps to its deadline and ends at shut-down.
// Callers above see a RemoteRunner; nothing of libssh leaves this folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/remote_runner.h"

namespace korb {

// A private key read for public-key login; what it holds stays inside the
// SSH client.
class SshPrivateKey;

enum class SshKeyReadError { NeedsPassphrase, Invalid };

// Reads an OpenSSH or PEM private key; passphrase empty for none. A key
// that needs no passphrase ignores one that is given.
std::expected<std::shared_ptr<const SshPrivateKey>, SshKeyReadError> readSshPrivateKey(const std::string& text,
                                                                                       const std::string& passphrase);

// One way to log in; the methods of a dial are tried in order.
struct SshAuthMethod {
  enum class Kind { Password, KeyboardInteractive, PublicKey };
  Kind kind = Kind::Password;
  std::string password;                      // Password, KeyboardInteractive
  std::shared_ptr<const SshPrivateKey> key;  // PublicKey
};

struct SshConnectOptions {
  std::string address;  // "host:port", "[v6]:port"
  std::string user;
  std::vector<SshAuthMethod> auth;
  std::chrono::milliseconds timeout{0};  // TCP connect, key exchange and login together
  const StopSignal* cancel = nullptr;
  // Sees the host key's fingerprint once the key exchange is done; an error
  // refuses the key and ends the dial with it.
  std::function<Status(const std::string& fingerprint)> checkHostKey;
};

// The host key's SHA-256 fingerprint is there whenever the key exchange got
// that far, also when the dial failed afterwards.
struct SshConnectResult {
  std::unique_ptr<RemoteRunner> client;  // null on failure
  std::string fingerprint;
  std::optional<Error> error;
};

// A client runs one command at a time and is used by one thread at a time;
// dropping it closes the connection.
SshConnectResult sshConnect(const SshConnectOptions& opts);

// Whether a keyboard-interactive prompt asks for the account's password
// (input hidden, the prompt names a password), not for a one-time code.
bool isPasswordPrompt(std::string_view prompt, bool echo);

}  // namespace korb
