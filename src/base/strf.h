// Go-style printf formatting.
//
// Every log line and error text of the service is written as a Go printf
// format, so one helper accepts exactly those verbs and prints values the way
// the texts expect: %v of a list is "[a b]", of a set "map[a:true b:true]",
// of an error its message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korb {

class Error;

// One formatting argument, type-erased. Views point into the caller's
// arguments, which live for the whole strf call.
struct FmtArg {
  enum class Kind { Int, Uint, Float, Bool, Str, Err, Nil };
  Kind kind = Kind::Nil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  std::string owned;  // used when the text had to be rendered first (lists)
  std::string_view text() const { return owned.empty() ? s : std::string_view(owned); }
};

// With escapeControls, control characters inside the values (not the
// format) come out as \n, \r, \t or \xNN; %q quotes its own.
std::string vformatGo(std::string_view format, const FmtArg* args, size_t count, bool escapeControls = false);

// Appends text with its control characters as \n, \r, \t or \xNN, so that
// it can neither end the line it is part of nor put a NUL byte into it.
void appendWithoutControls(std::string& out, std::string_view text);

// Appends code point `cp` as a backslash escape inside a double-quoted text,
// in the forms that Go's quoted strings and YAML's double-quoted scalars both
// read: \" \\ \n \r \t by name, any other as \xNN below U+0100, \uNNNN below
// U+10000 and \UNNNNNNNN above; hex digits in capitals when `upperHex`.
void appendBackslashEscape(std::string& out, uint32_t cp, bool upperHex);

// %v text of a value, as Go prints it.
template <class T>
std::string goValueText(const T& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

const std::string& errorText(const Error& e);

template <class T>
FmtArg toArg(const T& v) {
  using D = std::decay_t<T>;
  FmtArg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = FmtArg::Kind::Str;
    a.s = v;
  } else if constexpr (std::is_array_v<T>) {
    a.kind = FmtArg::Kind::Str;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = FmtArg::Kind::Str;
    a.s = v ? std::string_view(v) : std::string_view("<nil>");
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::Err;
    a.s = errorText(v);
  } else if constexpr (IsOptional<D>::value) {
    if (v) return toArg(*v);
    a.kind = FmtArg::Kind::Nil;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::Nil;
  } else if constexpr (IsVector<D>::value || IsSet<D>::value || IsMap<D>::value) {
    a.kind = FmtArg::Kind::Str;
    a.owned = goValueText(v);
  } else {
    static_assert(sizeof(D) == 0, "strf: no Go text form for this type");
  }
  return a;
}

}  // namespace detail

template <class T>
std::string goValueText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (detail::IsVector<D>::value || detail::IsSet<D>::value) {
    std::string out = detail::IsSet<D>::value ? "map[" : "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += goValueText(e);
      if constexpr (detail::IsSet<D>::value) out += ":true";
    }
    out += ']';
    return out;
  } else if constexpr (detail::IsMap<D>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += goValueText(k);
      out += ':';
      out += goValueText(val);
    }
    out += ']';
    return out;
  } else {
    FmtArg a = detail::toArg(v);
    return vformatGo("%v", &a, 1);
  }
}

// strf("启动 %s 失败: %v", name, err)
template <class... Args>
std::string strf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformatGo(format, nullptr, 0);
  } else {
    const FmtArg list[] = {detail::toArg(args)...};
    return vformatGo(format, list, sizeof...(Args));
  }
}

// strf for log lines: a value from outside (a name, a tag, a command's
// output) cannot start a line of its own or write a NUL byte.
template <class... Args>
std::string strfLog(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformatGo(format, nullptr, 0, true);
  } else {
    const FmtArg list[] = {detail::toArg(args)...};
    return vformatGo(format, list, sizeof...(Args), true);
  }
}

}  // namespace korb
