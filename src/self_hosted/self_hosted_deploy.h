// Pieces of the deploy workflow that stand on their own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"
#include "self_hosted/self_hosted_snapshot.h"

namespace korb {

struct SelfHostedX25519 {
  std::string privateKey;
  std::string publicKey;
};

// The key pair "xray x25519" printed. Its labels changed between Xray
// versions ("Private key", "PrivateKey", "Public key", "Password",
// "Password (PublicKey)", …), so a line is read by what its label (before
// the first ':', any case) says: one containing "private" gives the private
// key, else one containing "public" or beginning with "password" the public
// key; a later line wins. A key it lacks is empty.
SelfHostedX25519 parseSelfHostedX25519(std::string_view output);

// The configuration a deploy uploads, given what the server holds: the
// server's own file when it serves inbounds already (a redeploy never
// rebuilds or drops them), else the one built from the record, merged into
// the server's file when there is one (its inbounds replaced; outbounds and
// log added where it has none).
Result<nlohmann::json> selfHostedDeployConfig(const SelfHostedSnapshot& snap, const SelfHostedServer& rec,
                                              const Clock& clock);

// The deploy log with entry appended as "HH:MM:SS entry\n", keeping whole
// lines of at most the last 256 KiB.
std::string appendSelfHostedDeployLine(std::string log, std::string_view clock, std::string_view entry);

}  // namespace korb
