#include "base/json_fields.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/json_reader.h"
#include "base/strings.h"

namespace korb::jsonf {

namespace {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_float:
      return fmt::format("number {}", v.get<double>());
    case Json::value_t::number_unsigned:
      return fmt::format("number {}", v.get<uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("number {}", v.get<int64_t>());
    default:
      return "value";
  }
}

template <class T>
Status asInteger(const Json& v, T& out, std::string_view where, std::string_view type) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(typeError(v, where, type));
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return fail(typeError(v, where, type));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return fail(typeError(v, where, type));
    }
    out = static_cast<T>(i);
    return {};
  }
  return fail(typeError(v, where, type));
}

}  // namespace

Error typeError(const Json& v, std::string_view where, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", kindOf(v), where, type));
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

Status asString(const Json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return fail(typeError(v, where, "string"));
  out = v.get<std::string>();
  return {};
}
Status asBool(const Json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return fail(typeError(v, where, "bool"));
  out = v.get<bool>();
  return {};
}
Status asInt32(const Json& v, int32_t& out, std::string_view where) { return asInteger(v, out, where, "int"); }
Status asInt64(const Json& v, int64_t& out, std::string_view where) { return asInteger(v, out, where, "int64"); }
Status asUint32(const Json& v, uint32_t& out, std::string_view where) { return asInteger(v, out, where, "uint32"); }

#define KORB_READ(T, conv)                                                             \
  Status read(const Json& obj, std::string_view key, T& out, std::string_view where) { \
    const Json* v = member(obj, key);                                                  \
    if (!v || v->is_null()) return {};                                                 \
    return conv(*v, out, where);                                                       \
  }
KORB_READ(std::string, asString)
KORB_READ(bool, asBool)
KORB_READ(int32_t, asInt32)
KORB_READ(int64_t, asInt64)
KORB_READ(uint32_t, asUint32)
#undef KORB_READ

Result<Json> parse(std::string_view text) {
  auto doc = readText(text);
  if (!doc) {
    Error err(fmt::format("invalid JSON: {}", doc.error().message()));
    err.setCause(doc.error());
    return fail(std::move(err));
  }
  return doc;
}

}  // namespace korb::jsonf
