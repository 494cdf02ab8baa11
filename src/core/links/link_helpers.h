// Small readers shared by every share-link reader of both engines, the
// subscription reader and the node utilities: lenient base64, numbers taken
// from links.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb {

// Decodes base64 the way links and subscriptions arrive in the wild: padding
// is added by length, then the standard, the URL-safe and the unpadded
// standard alphabets are tried in that order. Line breaks are skipped. The
// error is the one of the last attempt.
Result<std::string> base64Decode(std::string_view text);
// The same for a body wrapped over lines (base64 tools break at 76
// columns, some servers with CRLF): the padding follows the characters
// alone, whatever number of breaks the wrapping left.
Result<std::string> base64DecodeWrapped(std::string_view text);

// A number taken from a link, ready for JSON: a 64-bit integer when the text
// is a decimal integer (optional sign, leading zeros allowed), otherwise the
// text itself.
nlohmann::json jsonNumber(std::string_view text);

// The decimal integer the text holds (optional sign, digits only), or nothing
// when it is not one or does not fit in 64 bits.
std::optional<int64_t> parseDecimalInt64(std::string_view text);

// What the log may say about a link nobody reads: its scheme (the text
// before "://"), at most 20 bytes cut on a character boundary, never a byte
// of what follows (credentials live there). Empty without a "://".
std::string schemeForLog(std::string_view link);

// The network name of a trojan link: empty, "raw" and "tcp" (blanks around
// and letter case ignored) mean "tcp"; anything else is kept as given.
std::string normalizeTrojanTransport(std::string_view text);

}  // namespace korb
