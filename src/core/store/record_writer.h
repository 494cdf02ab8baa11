// Writes records through the field tables into a sink that takes JSON
// events: the data file's text (jsonf::TextWriter) or a JSON value. The
// file's encoder and the save that streams the file piece by piece both
// write through it, so the two give the same bytes.
#pragma once

#include <algorithm>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time_text.h"
#include "core/store/record_fields.h"
#include "core/store/records.h"

namespace korb::recordwrite {

using recordfields::fields;
using recordfields::Record;
using recordfields::Written;

template <class T>
bool isUnset(const T& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

// Walks the field tables into a sink.
template <class Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : out_(sink) {}

  template <class T>
  void operator()(std::string_view key, const T& field, Written rule = Written::always) {
    if (rule == Written::ifSet && isUnset(field)) return;
    out_.key(key);
    value(field);
  }

  void value(const std::string& s) { out_.string(s); }
  void value(bool b) { out_.boolean(b); }
  template <std::integral N>
  void value(N n) {
    out_.number(n);
  }
  void value(const Time& t) { out_.string(formatRFC3339(t)); }
  void value(const std::optional<Time>& t) {
    if (t) {
      value(*t);
    } else {
      out_.null();
    }
  }
  template <class T>
  void value(const NullableList<T>& list) {
    if (list.isNull()) {
      out_.null();
    } else {
      value(static_cast<const std::vector<T>&>(list));
    }
  }
  template <class T>
  void value(const std::vector<T>& list) {
    out_.beginArray();
    for (const auto& e : list) value(e);
    out_.endArray();
  }
  // A std::map is already in byte order of its keys.
  void value(const std::map<std::string, std::string>& map) {
    out_.beginObject();
    for (const auto& [k, v] : map) {
      out_.key(k);
      out_.string(v);
    }
    out_.endObject();
  }
  // Keyed by the decimal policy ID, in ascending order of the text ("1",
  // "12", "2"), not of the number.
  void value(const std::map<int32_t, Policy>& map) {
    std::vector<std::pair<std::string, const Policy*>> entries;
    entries.reserve(map.size());
    for (const auto& [id, p] : map) entries.emplace_back(std::to_string(id), &p);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_.beginObject();
    for (const auto& [k, p] : entries) {
      out_.key(k);
      value(*p);
    }
    out_.endObject();
  }
  template <Record R>
  void value(const R& record) {
    out_.beginObject();
    fields(*this, record);
    out_.endObject();
  }

 private:
  Sink& out_;
};

}  // namespace korb::recordwrite
