/*
 * Moves values out of a parsed JSON tree into C++ types, in a strict and a lenient style. On the
 * strict path read finds the member and hands it to an as... conversion, which writes out only on
 * success and otherwise returns a typeError. On the lenient path object, list and at return
 * references, falling back to shared constants, so lookups can be nested without checks in
 * between. parse gives the tree both styles work on.
 */
#include "base/json_fields.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/json_reader.h"
#include "base/strings.h"

namespace korb::jsonf {

namespace {

// Numbers carry their value into the text, so a range failure shows what was refused: "number
// 3000000000" for an int32_t field.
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
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 18446744073709551615 read as int64_t would turn into -1 and pass the signed range check.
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
  // Floating values end here even when whole: 1.0 and 1e3 are both refused.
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
  // Reached only without an exact match. The object iterates in sorted key order, so for "port" a
  // document holding both "Port" and "PORT" gives "PORT".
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

// The type of out picks the overload. Null has to be caught before conv, which would reject it as
// a wrong type.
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

const Json& object(const Json& v) {
  // Static, so the reference stays valid after the return. Otherwise the result is v itself and
  // must not outlive it.
  static const Json empty = Json::object();
  return v.is_object() ? v : empty;
}

const Json& list(const Json& v) {
  static const Json empty = Json::array();
  return v.is_array() ? v : empty;
}

std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Clamps instead of wrapping negative: 9223372036854775808 gives 9223372036854775807.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Out of range, a port or a version is as wrong as 0 is.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    // The bounds above lie just inside the int64_t range, about 9.223e18, so this cast is defined;
    // 443.9 gives 443.
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string firstText(const Json& v) {
  if (!v.is_array() || v.empty()) return "";
  return text(v.front());
}

// Matches the exact key only, unlike member. A miss yields a null value that can be passed in
// again, so at(at(v, "a"), "b") is null when "a" is missing.
const Json& at(const Json& v, std::string_view key) {
  static const Json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

Result<Json> parse(std::string_view text) {
  auto doc = readText(text);
  if (!doc) {
    // The new message adds a prefix, and the reader's own error stays attached as the cause.
    Error err(fmt::format("invalid JSON: {}", doc.error().message()));
    err.setCause(doc.error());
    return fail(std::move(err));
  }
  return doc;
}

}  // namespace korb::jsonf
