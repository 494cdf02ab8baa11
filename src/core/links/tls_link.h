// The TLS side of share links that both engines read: the certificate pin.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

// The certificate pin of a trimmed link (vmess payload fields "pinSHA256" or
// "pcs", else the query parameters of the same names) as 64 lower-case hex
// digits; "" when the link names none; an error when the link cannot be read
// or the pin is not 32 bytes of hex.
Result<std::string> certificatePinFromLink(std::string_view link);

}  // namespace korb
