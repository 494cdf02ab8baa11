// X25519 keys in their text forms. A server's REALITY key pair doubles as its
// WireGuard key pair, and the two worlds write the same 32 bytes differently:
// Xray's REALITY settings in unpadded URL-safe base64, WireGuard in padded
// standard base64.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

struct X25519KeyPair {
  std::string privateKey;
  std::string publicKey;
};

// A fresh pair from the system's random source, both keys in padded standard
// base64 (44 characters).
Result<X25519KeyPair> generateSelfHostedWireGuardKeys();

// The key in padded standard base64 when it reads as unpadded URL-safe
// base64 (trailing "=" ignored); otherwise the key as given.
std::string selfHostedStandardKey(std::string_view key);

// "+" to "-", "/" to "_", trailing "=" removed: the unpadded URL-safe form.
std::string shNormalizeKey(std::string_view key);

// The public key of a private key given in any of the four base64 forms, in
// unpadded URL-safe base64 (43 characters); empty when the text is not 32
// bytes of base64.
std::string shPublicKey(std::string_view privateKey);

}  // namespace korb
