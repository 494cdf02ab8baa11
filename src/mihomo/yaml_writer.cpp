#include "mihomo/yaml_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json_text.h"

namespace korb::mihomo {

namespace {

using nlohmann::json;

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Shortest digits that read back as the same number, without an exponent;
// a whole number in the 64-bit range is written as that integer.
std::string floatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
    const auto whole = static_cast<int64_t>(f);
    if (static_cast<double>(whole) == f) return std::to_string(whole);
  }
  char buf[400];  // the longest fixed form of a double is about 330 bytes
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (r.ec != std::errc()) return ".nan";
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

bool isIntegerList(const json& list) {
  if (list.empty()) return false;
  for (const auto& item : list) {
    if (!item.is_number_integer()) return false;
  }
  return true;
}

void writeScalar(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      break;
    case json::value_t::string:
      out += yamlString(value.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case json::value_t::number_float:
      out += floatText(value.get<double>());
      break;
    default:
      // Kinds the trees do not hold: one line of JSON, which YAML reads as a
      // flow value, or nothing when it cannot be encoded.
      try {
        out += jsonf::dump(value, -1);
      } catch (const std::exception&) {
      }
  }
  out += '\n';
}

// Readers of the libyaml family (mihomo's among them) refuse a key written
// plainly or quoted when it runs past 1024 characters, and with it the whole
// file; node host names and domain rule values can be that long. Such a key
// is written in the explicit form ("? key" and ": value" on the next line at
// the key's column), which every reader takes; the margin covers readers
// that count the quotes or the colon.
constexpr size_t kLongestSimpleKey = 1000;

// Writes the key of a map entry whose column is depth, and what goes
// between it and the value.
void writeKey(std::string& out, std::string_view key, int depth) {
  std::string text = yamlKey(key);
  if (text.size() <= kLongestSimpleKey) {
    out += text;
    out += ": ";
    return;
  }
  out += "? ";
  out += text;
  out += '\n';
  indent(out, depth);
  out += ": ";
}

}  // namespace

void writeYAMLMapInline(std::string& out, const json& map, int depth) {
  if (map.empty()) {
    out += "{}\n";
    return;
  }
  bool first = true;
  for (const auto& [key, value] : map.items()) {
    if (!first) indent(out, depth);
    first = false;
    writeKey(out, key, depth);
    writeYAML(out, value, depth + 1, true);
  }
}

void writeYAML(std::string& out, const json& value, int depth, bool afterKey) {
  // An empty map or list is written in flow form, so it reads back as an
  // empty map or list (a bare key would read as null, which a reader that
  // checks types, like the published schema, refuses for "proxies").
  if (value.is_object() && value.empty()) {
    out += "{}\n";
    return;
  }
  if (value.is_array() && value.empty()) {
    out += "[]\n";
    return;
  }
  if (value.is_object()) {
    if (afterKey) out += '\n';
    for (const auto& [key, item] : value.items()) {
      indent(out, depth);
      writeKey(out, key, depth);
      writeYAML(out, item, depth + 1, true);
    }
    return;
  }
  if (value.is_array() && !isIntegerList(value)) {
    if (afterKey) out += '\n';
    for (const auto& item : value) writeYAMLListItem(out, item, depth);
    return;
  }
  writeScalar(out, value);
}

void writeYAMLListItem(std::string& out, const json& item, int depth) {
  indent(out, depth);
  out += "- ";
  if (item.is_object()) {
    writeYAMLMapInline(out, item, depth + 1);
  } else {
    // A list inside a list starts on the next line, one level deeper.
    writeYAML(out, item, depth + 1, item.is_array() && !isIntegerList(item));
  }
}

void writeYAMLTextItem(std::string& out, std::string_view text, int depth) {
  indent(out, depth);
  out += "- ";
  out += yamlString(text);
  out += '\n';
}

void writeYAMLKey(std::string& out, std::string_view key, int depth) {
  indent(out, depth);
  writeKey(out, key, depth);
}

void writeYAMLMapEntries(YamlStream& out, int depth, const json& small,
                         const std::map<std::string, std::function<void()>>& large, bool inlineFirst) {
  auto s = small.items().begin();
  const auto sEnd = small.items().end();
  auto l = large.begin();
  bool first = true;
  while (s != sEnd || l != large.end()) {
    const bool takeSmall = l == large.end() || (s != sEnd && s.key() < l->first);
    if (!(first && inlineFirst)) indent(out.text, depth);
    first = false;
    if (takeSmall) {
      writeKey(out.text, s.key(), depth);
      writeYAML(out.text, s.value(), depth + 1, true);
      ++s;
    } else {
      writeKey(out.text, l->first, depth);
      l->second();
      ++l;
    }
    out.drainIfFull();
  }
}

std::string renderYAML(const json& document) {
  std::string out;
  writeYAML(out, document, 0, false);
  return out;
}

}  // namespace korb::mihomo
