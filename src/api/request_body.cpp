/*
 * Turns a request's JSON text into an object, reads typed fields out of that object, and parses
 * the query's id. Both decoders go through firstObject, which hands on nothing but objects, so the
 * field readers can look up keys without checking the body's kind first. The plain readers write
 * into the caller's variable, while the optional ones return a result in which an error, nothing
 * and a value stay distinct.
 */
#include "api/request_body.h"

#include <limits>

#include "base/json_reader.h"
#include "core/links/link_helpers.h"

namespace korb {

namespace {

// The first value of body, an object or null only. A top-level array is
// read for its syntax alone: it is refused anyway, and building it would
// let any client make the service hold a tree many times the body's size.
Result<nlohmann::json> firstObject(std::string_view body, bool wholeText) {
  jsonf::ReadOptions o;
  o.wholeText = wholeText;
  o.topArrayElements = false;
  auto value = jsonf::readText(body, o);
  if (!value) {
    if (value.error().find<jsonf::TrailingText>()) return fail("invalid character after top-level value");
    return fail(value.error());
  }
  // A null body becomes an empty object, so each later lookup finds its key absent and needs no
  // null case of its own.
  if (value->is_null()) return nlohmann::json::object();
  if (!value->is_object()) return fail(jsonf::typeError(*value, "request", "object"));
  return value;
}

}  // namespace

Result<nlohmann::json> decodeRequestObject(std::string_view body) {
  // Reading stops after the first value, like the decoder the pages were
  // written against.
  return firstObject(body, false);
}

Result<nlohmann::json> decodeOnlyRequestObject(std::string_view body) { return firstObject(body, true); }

Status readTextField(const nlohmann::json& body, std::string_view key, std::string& out) {
  return jsonf::read(body, key, out, key);
}

Status readIntField(const nlohmann::json& body, std::string_view key, int32_t& out) {
  return jsonf::read(body, key, out, key);
}

Result<std::optional<bool>> readOptionalBool(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* v = jsonf::member(body, key);
  // Absent and null both end here as success without a value; an explicit false goes on and comes
  // back as a present false.
  if (!v || v->is_null()) return std::optional<bool>();
  bool b = false;
  if (auto st = jsonf::asBool(*v, b, key); !st) return fail(st.error());
  return std::optional<bool>(b);
}

Result<std::optional<std::string>> readOptionalText(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* v = jsonf::member(body, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  std::string text;
  if (auto st = jsonf::asString(*v, text, key); !st) return fail(st.error());
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<int32_t>> readOptionalInt(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* v = jsonf::member(body, key);
  if (!v || v->is_null()) return std::optional<int32_t>();
  int32_t n = 0;
  if (auto st = jsonf::asInt32(*v, n, key); !st) return fail(st.error());
  return std::optional<int32_t>(n);
}

Result<std::optional<std::vector<int32_t>>> readOptionalIntList(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* v = jsonf::member(body, key);
  // Nothing given differs from an empty list: [] passes this test and returns a present vector
  // with no elements.
  if (!v || v->is_null()) return std::optional<std::vector<int32_t>>();
  if (!v->is_array()) return fail(jsonf::typeError(*v, key, "array"));
  std::vector<int32_t> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    int32_t n = 0;
    // One bad element fails the whole list, so callers never get a shortened one.
    if (auto st = jsonf::asInt32(e, n, key); !st) return fail(st.error());
    out.push_back(n);
  }
  return std::optional<std::vector<int32_t>>(std::move(out));
}

std::optional<int32_t> queryID(const WebRequest& req) {
  auto n = parseDecimalInt64(req.param("id"));
  // The range is checked in 64 bits before the cast; 2147483648 gives nothing rather than wrapping
  // round to another id.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*n);
}

}  // namespace korb
