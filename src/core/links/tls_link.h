// The TLS side of share links that both engines read: the certificate pin
// and the ALPN list of trojan links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/links/link_form.h"
#include "core/links/link_url.h"

namespace korb {

// The certificate pin of a trimmed link (vmess payload fields "pinSHA256" or
// "pcs", else the query parameters of the same names) as 64 lower-case hex
// digits; "" when the link names none; an error when the link cannot be read
// or the pin is not 32 bytes of hex.
Result<std::string> certificatePinFromLink(std::string_view link);
// The same for a link read once.
Result<std::string> certificatePinOf(const LinkForm& form);

// The "alpn" parameter as a list: trimmed items, empty ones and "default"
// (any letter case) dropped; a value that is "default" as a whole gives
// none. Empty means no ALPN setting.
std::vector<std::string> normalizedALPNList(const QueryValues& query);

}  // namespace korb
