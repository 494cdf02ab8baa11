// Request bodies: one JSON object per request, read the way the pages have
// always sent them.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace korb {

// The first JSON value of body; what follows it is not read. An object or
// null (which decodes to "nothing given") is accepted; an empty body, bad
// syntax or another kind of value is an error.
Result<nlohmann::json> decodeRequestObject(std::string_view body);

// A text field of a decoded body: absent or null gives "", another type is
// an error.
Status readTextField(const nlohmann::json& body, std::string_view key, std::string& out);

}  // namespace korb
