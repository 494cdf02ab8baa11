// Base64 in the four forms keys, links and remote reports use: the standard
// or the URL-safe alphabet, with or without "=" padding. Decoding is strict:
// a character outside the alphabet, padding where the form has none (or none
// where it needs it) and line breaks all refuse the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korb {

enum class Base64Form { Standard, RawStandard, URL, RawURL };

std::string base64Encode(std::string_view data, Base64Form form = Base64Form::Standard);
std::optional<std::string> base64DecodeStrict(std::string_view text, Base64Form form = Base64Form::Standard);

}  // namespace korb
