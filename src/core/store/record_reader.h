// Reading the records of data.json from JSON values, by their field tables:
// a key that is missing keeps the field, null keeps a single value and
// empties a list or map, keys match exactly or else regardless of letter
// case, unknown keys are ignored, and a value of the wrong type (or an
// integer that does not fit) is an error naming the field. Both the readers
// of whole values (fromJson) and the streaming reader of the data file use
// these rules.
#pragma once

#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "core/store/record_fields.h"

namespace korb::recordread {

using jsonf::Json;
using recordfields::fields;
using recordfields::Record;
using recordfields::Written;

inline std::string field(std::string_view where, std::string_view key) {
  std::string s(where);
  s += '.';
  s += key;
  return s;
}

template <Record R>
Status readRecord(const Json& j, R& out, std::string_view where);

// Reads one record's keys: a key that is missing keeps the field, null keeps
// a single value and empties a list or map, the first error wins and later
// keys are skipped.
class Reader {
 public:
  Reader(const Json& j, std::string_view where) : j_(j), where_(where) {}

  template <class T>
  void operator()(std::string_view key, T& out, Written = Written::always) {
    if (!st_) return;
    const Json* v = jsonf::member(j_, key);
    if (!v) return;
    st_ = read(*v, out, field(where_, key));
  }

  Status status() const { return st_; }

  static Status read(const Json& v, std::string& out, const std::string& where) {
    return v.is_null() ? Status{} : jsonf::asString(v, out, where);
  }
  static Status read(const Json& v, bool& out, const std::string& where) {
    return v.is_null() ? Status{} : jsonf::asBool(v, out, where);
  }
  static Status read(const Json& v, int32_t& out, const std::string& where) {
    return v.is_null() ? Status{} : jsonf::asInt32(v, out, where);
  }
  static Status read(const Json& v, int64_t& out, const std::string& where) {
    return v.is_null() ? Status{} : jsonf::asInt64(v, out, where);
  }
  static Status read(const Json& v, uint32_t& out, const std::string& where) {
    return v.is_null() ? Status{} : jsonf::asUint32(v, out, where);
  }
  static Status read(const Json& v, Time& out, const std::string& where) {
    return v.is_null() ? Status{} : readTime(v, out, where);
  }
  static Status read(const Json& v, std::optional<Time>& out, const std::string& where) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    Time t;
    if (auto st = readTime(v, t, where); !st) return st;
    out = t;
    return {};
  }
  template <Record R>
  static Status read(const Json& v, R& out, const std::string& where) {
    return readRecord(v, out, where);
  }
  // A list of the file replaces the field whole.
  template <class L>
  requires requires(L l) {
    typename L::value_type;
    l.clear();
    l.push_back(typename L::value_type{});
  }
  static Status read(const Json& v, L& out, const std::string& where) {
    using T = typename L::value_type;
    if (v.is_null()) {
      out.clear();
      if constexpr (requires { out.setNull(); }) out.setNull();
      return {};
    }
    if (!v.is_array()) return fail(jsonf::typeError(v, where, "slice"));
    std::vector<T> fresh;
    fresh.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (auto st = read(e, item, where); !st) return st;
      fresh.push_back(std::move(item));
    }
    out = L(std::move(fresh));
    if constexpr (requires { out.markSet(); }) out.markSet();
    return {};
  }
  static Status read(const Json& v, std::map<std::string, std::string>& out, const std::string& where) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return fail(jsonf::typeError(v, where, "map[string]string"));
    std::map<std::string, std::string> fresh;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string val;
      if (!it.value().is_null()) {
        if (auto st = jsonf::asString(it.value(), val, where); !st) return st;
      }
      fresh[it.key()] = std::move(val);
    }
    out = std::move(fresh);
    return {};
  }
  // Cached policies of the file are added to those already held.
  static Status read(const Json& v, std::map<int32_t, Policy>& out, const std::string& where) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return fail(jsonf::typeError(v, where, "map[int]store.Policy"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      int32_t id = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
        return fail(jsonf::typeError(Json(key), where, "int"));
      }
      Policy p;
      if (auto st = readRecord(it.value(), p, where); !st) return st;
      out[id] = std::move(p);
    }
    return {};
  }

 private:
  static Status readTime(const Json& v, Time& out, const std::string& where) {
    if (!v.is_string()) return fail(jsonf::typeError(v, where, "time.Time"));
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return fail(t.error());
    out = *t;
    return {};
  }

  const Json& j_;
  std::string_view where_;
  Status st_;
};

// A record value: null leaves it as it is, anything but an object rejects.
template <Record R>
Status readRecord(const Json& j, R& out, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(jsonf::typeError(j, where, recordfields::kTypeName<R>));
  Reader r(j, where);
  fields(r, out);
  return r.status();
}

}  // namespace korb::recordread
