// Reading JSON objects into plain structs the way the service's files have
// always been read: a key present replaces the field, a missing key or null
// keeps it, unknown keys are ignored, keys match exactly or else regardless
// of letter case, and a value of the wrong type (or an integer that does not
// fit) rejects the whole document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb::jsonf {

using Json = nlohmann::json;

// The member for key, or null when absent.
const Json* member(const Json& obj, std::string_view key);

// Each returns an error for a wrong type; `where` names the field in the
// error text ("Config.api_port").
Status read(const Json& obj, std::string_view key, std::string& out, std::string_view where);
Status read(const Json& obj, std::string_view key, bool& out, std::string_view where);
Status read(const Json& obj, std::string_view key, int32_t& out, std::string_view where);
Status read(const Json& obj, std::string_view key, int64_t& out, std::string_view where);
Status read(const Json& obj, std::string_view key, uint32_t& out, std::string_view where);

// Value-level conversions, for list elements and nested values.
Status asString(const Json& v, std::string& out, std::string_view where);
Status asBool(const Json& v, bool& out, std::string_view where);
Status asInt32(const Json& v, int32_t& out, std::string_view where);
Status asInt64(const Json& v, int64_t& out, std::string_view where);
Status asUint32(const Json& v, uint32_t& out, std::string_view where);

// "json: cannot unmarshal string into Go struct field X of type int"
Error typeError(const Json& v, std::string_view where, std::string_view type);

// Parses a whole document through the bounded reader (json_reader.h);
// syntax errors, nesting past its bound and trailing data are errors.
Result<Json> parse(std::string_view text);

}  // namespace korb::jsonf
