// Random identifiers from the system's cryptographic random source: REALITY
// short IDs, credentials, event and device identifiers, temp-file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace korb {

// Fills buf with n bytes from the kernel's random source.
Status randomBytes(uint8_t* buf, size_t n);

// n random lower-case hex characters; n must be positive and even.
Result<std::string> randomSelfHostedHex(int n);

// A random version-4 UUID in the lower-case 8-4-4-4-12 form.
Result<std::string> randomSelfHostedUUID();

}  // namespace korb
