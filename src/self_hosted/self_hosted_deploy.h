// Pieces of the deploy workflow that stand on their own.
#pragma once

#include <string>
#include <string_view>

namespace korb {

struct SelfHostedX25519 {
  std::string privateKey;
  std::string publicKey;
};

// The key pair "xray x25519" printed: "Private key:" and "Public key:"
// lines, or (newer builds) "PrivateKey:" and "Password:". A key it lacks is
// empty.
SelfHostedX25519 parseSelfHostedX25519(std::string_view output);

// The deploy log with entry appended as "HH:MM:SS entry\n", keeping whole
// lines of at most the last 256 KiB.
std::string appendSelfHostedDeployLine(std::string log, std::string_view clock, std::string_view entry);

}  // namespace korb
