// Base64 in the four forms keys, links and remote reports use: the standard
// or the URL-safe alphabet, with or without "=" padding. One decoder reads
// all of them the way Go's encoding/base64 does: padding only where the form
// has it and only at the end, the bits after the last whole byte ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

enum class Base64Form { Standard, RawStandard, URL, RawURL };

std::string base64Encode(std::string_view data, Base64Form form = Base64Form::Standard);

// The bytes of text in form. With skipLineBreaks, "\r" and "\n" anywhere are
// passed over, as wrapped subscription bodies need. padding "=" characters
// are read after text as if they ended it. The error names the first byte
// that could not be taken: "illegal base64 data at input byte N".
Result<std::string> base64DecodeForm(std::string_view text, Base64Form form, bool skipLineBreaks, size_t padding = 0);

// The same without line breaks, for keys and reports that never have them.
std::optional<std::string> base64DecodeStrict(std::string_view text, Base64Form form = Base64Form::Standard);

}  // namespace korb
