// The add and update requests of self-hosted servers: the body as the page
// sends it, the secrets an update leaves empty taken from the stored record,
// and the whole request normalised and checked before anything is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

struct SelfHostedServerRequest {
  std::string tlsSource;
  std::string tlsCertPem;
  std::string tlsKeyPem;
  std::string tlsCertFileName;
  std::string tlsKeyFileName;
  std::string tlsMode;
  std::string tlsEmail;
  std::string tlsName;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  int32_t id = 0;
  std::string name;
  std::string host;
  std::string sshUser;
  std::string sshPassword;
  std::string sshAuthMethod;
  std::string sshPrivateKey;
  std::optional<std::string> sshKeyPassphrase;  // none: not sent
  int32_t sshPort = 0;
  int32_t xrayPort = 0;
  std::string country;
  std::string sni;
};

// The body's fields; a value of the wrong type is an error (the callers'
// own "参数错误"). Null reads as an empty request.
Result<SelfHostedServerRequest> decodeSelfHostedServerRequest(const nlohmann::json& body);

// An update that leaves the method, the password or the key empty keeps the
// stored ones; a new key keeps only the passphrase sent with it.
void mergeSelfHostedSSHCredentials(SelfHostedServerRequest& req, const SelfHostedServer& stored);
// An empty source takes the stored one; with both "local", an empty chain or
// key takes the stored upload and its file name.
void mergeSelfHostedCertificate(SelfHostedServerRequest& req, const SelfHostedServer& stored);

// The passphrase as text, empty when it was not sent.
inline std::string selfHostedPassphrase(const SelfHostedServerRequest& req) {
  return req.sshKeyPassphrase.value_or("");
}

// Checks that the SSH credentials of a record can log in at all (a password
// is there, a key parses, an encrypted key has its passphrase); the SSH
// transport supplies it.
using SelfHostedCredentialCheck = std::function<Status(const SelfHostedServer&)>;

// The request normalised field by field, or the first rule it breaks. With a
// credential check the SSH credentials are tried before anything is stored.
Result<SelfHostedServerRequest> normalizeSelfHostedRequest(SelfHostedServerRequest req,
                                                           const SelfHostedCredentialCheck& checkCredentials = {});

// A port of the request: 0 gives the default; outside 1..65535 fails.
Result<int32_t> validateSelfHostedPort(int32_t port, int32_t defaultPort);

// The new record an add stores, from a normalised request.
SelfHostedServer newSelfHostedServer(const SelfHostedServerRequest& req);
// What an edit takes from the request: the name, the SSH access, the
// ports, country and SNI; and, apart, the TLS settings (an edit compares the
// stored ones with the request's before it takes them).
void copySelfHostedAccess(const SelfHostedServerRequest& req, SelfHostedServer& server);
void copySelfHostedTLS(const SelfHostedServerRequest& req, SelfHostedServer& server);
// A record holding only what the TLS checks read (host, ports, TLS
// settings), for the effective mode and name of a request.
SelfHostedServer selfHostedTLSScratch(const SelfHostedServerRequest& req);

}  // namespace korb
