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

// Lenient readers, for documents that other programs and people write (a
// server's Xray configuration): they never fail, a member that is missing
// or of another type counts as empty, and a number is read whether it was
// written as an integer or a floating value.
//
// The value when it is an object (else a shared empty object).
const Json& object(const Json& v);
// The value when it is an array (else a shared empty array).
const Json& list(const Json& v);
// The value when it is a string, else empty.
std::string text(const Json& v);
// An integer as it is, a floating value truncated, anything else 0.
int64_t integer(const Json& v);
// The first element when the value is a non-empty array holding a string there.
std::string firstText(const Json& v);
// Member `key` of v, or null when v is no object or lacks it.
const Json& at(const Json& v, std::string_view key);

// Parses a whole document through the bounded reader (json_reader.h);
// syntax errors, nesting past its bound and trailing data are errors.
Result<Json> parse(std::string_view text);

}  // namespace korb::jsonf
