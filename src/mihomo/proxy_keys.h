// Keys of proxy entries that mihomo parses when it makes the proxy, and
// refuses the whole file over when they do not parse. Each check holds a
// key to the parser mihomo calls, as far as the libraries here can tell.
#pragma once

#include <string_view>

namespace korb::mihomo {

// masque (adapter/outbound/masque.go): base64 of an SEC 1 EC private key
// (x509.ParseECPrivateKey), base64 of a PKIX EC public key
// (x509.ParsePKIXPublicKey), each on a curve Go's x509 knows.
bool isMasquePrivateKey(std::string_view text);
bool isMasquePublicKey(std::string_view text);

// ssh (adapter/outbound/ssh.go): one line of authorized_keys
// (ssh.ParseAuthorizedKey), "[options] type base64 [comment]".
bool isSSHAuthorizedKey(std::string_view line);

// ssh: the PEM text of a private key as ssh.ParsePrivateKey takes it
// without a passphrase, or ssh.ParsePrivateKeyWithPassphrase with one: a
// text without "PRIVATE KEY" is read as a file path, a passphrase wants an
// encrypted key and no passphrase a plain one. An OpenSSH key encrypted
// with a passphrase is held to its form only: its key derivation costs
// what the file says, and a wrong passphrase shows at the engine's start.
bool isSSHPrivateKey(std::string_view text, std::string_view passphrase);

}  // namespace korb::mihomo
