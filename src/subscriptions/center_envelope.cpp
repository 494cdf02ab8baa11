#include "subscriptions/center_envelope.h"

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace korb {

namespace {

using Json = nlohmann::json;

// The scanners below walk text that the JSON parser has already accepted,
// so they only need to find where each value ends.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// i at the opening quote; gives the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// The text of the last member of the object text whose key is `name`
// regardless of ASCII letter case.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view name) {
  std::optional<std::string_view> found;
  size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return found;
  i = skipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    size_t keyEnd = skipString(obj, i);
    std::string key;
    if (auto k = jsonf::readText(obj.substr(i, keyEnd - i)); k && k->is_string())
      key = std::move(k->get_ref<std::string&>());
    i = skipSpace(obj, keyEnd);
    i = skipSpace(obj, i + 1);  // the colon
    size_t valueEnd = skipValue(obj, i);
    if (equalFoldASCII(key, name)) found = obj.substr(i, valueEnd - i);
    i = skipSpace(obj, valueEnd);
    if (i < obj.size() && obj[i] == ',') i = skipSpace(obj, i + 1);
  }
  return found;
}

bool holds(const Json& v, std::string_view text) {
  if (v.is_string()) return v.get_ref<const std::string&>() == text;
  if (v.is_object() || v.is_array()) {
    for (const auto& item : v) {
      if (holds(item, text)) return true;
    }
  }
  return false;
}

}  // namespace

Result<CenterEnvelope> readCenterEnvelope(std::string_view body) {
  // "data" is handed on as its text; only the code and message are built.
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) {
    return depth > 1 || equalFoldASCII(key, "code") || equalFoldASCII(key, "message");
  };
  auto doc = jsonf::readText(body, o);
  CenterEnvelope env;
  if (!doc) return fail(Error(strf("invalid JSON: %s", doc.error().message())));
  if (doc->is_null()) return env;
  if (!doc->is_object()) return fail(jsonf::typeError(*doc, "centerEnvelope", "object"));
  if (auto s = jsonf::read(*doc, "code", env.code, "centerEnvelope.code"); !s) return fail(s.error());
  if (auto s = jsonf::read(*doc, "message", env.message, "centerEnvelope.message"); !s) return fail(s.error());
  env.data = rawMember(body, "data");
  return env;
}

Result<std::string> unwrapCenterResponse(std::string_view body) {
  auto env = readCenterEnvelope(body);
  if (!env) return fail(errorf("解析中心响应失败: %w", env.error()));
  if (env->code != 0) return fail(Error(env->message));
  if (!env->data) return std::string("{}");
  return std::string(*env->data);
}

bool jsonHoldsString(std::string_view document, std::string_view text) {
  auto doc = jsonf::parse(document);
  return doc && holds(*doc, text);
}

}  // namespace korb
