// Request bodies: one JSON object per request, read the way the pages have
// always sent them. Keys match exactly or else regardless of letter case; a
// value of the wrong type fails the whole body.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "api/web_request.h"
#include "base/error.h"
#include "base/json_fields.h"

namespace korb {

// The first JSON value of body; what follows it is not read. An object or
// null (which decodes to "nothing given") is accepted; an empty body, bad
// syntax or another kind of value is an error.
Result<nlohmann::json> decodeRequestObject(std::string_view body);
// The same, but only white space may follow the first value.
Result<nlohmann::json> decodeOnlyRequestObject(std::string_view body);

// A field of a decoded body: absent or null keeps out as it is.
Status readTextField(const nlohmann::json& body, std::string_view key, std::string& out);
Status readIntField(const nlohmann::json& body, std::string_view key, int32_t& out);

// Fields whose absence differs from their zero value: absent or null give
// nothing.
Result<std::optional<std::string>> readOptionalText(const nlohmann::json& body, std::string_view key);
Result<std::optional<bool>> readOptionalBool(const nlohmann::json& body, std::string_view key);
Result<std::optional<int32_t>> readOptionalInt(const nlohmann::json& body, std::string_view key);
Result<std::optional<std::vector<int32_t>>> readOptionalIntList(const nlohmann::json& body, std::string_view key);

// A list of records, each read as data.json reads it (fromJson of records.h).
template <class T>
Result<std::optional<std::vector<T>>> readOptionalRecords(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* v = jsonf::member(body, key);
  if (!v || v->is_null()) return std::optional<std::vector<T>>();
  if (!v->is_array()) return fail(jsonf::typeError(*v, key, "array"));
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    T rec;
    if (!e.is_null()) {
      if (auto st = fromJson(e, rec, key); !st) return fail(st.error());
    }
    out.push_back(std::move(rec));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

// The query key "id" as a decimal integer (sign allowed); nothing when it is
// absent, empty, not a number or out of range.
std::optional<int32_t> queryID(const WebRequest& req);

}  // namespace korb
