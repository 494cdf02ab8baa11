// The YAML writer of mihomo configurations. The trees are nlohmann::json
// values; their maps are sorted by key, so one store always gives one file.
// Block style only: maps and lists one entry a line, two spaces a level; a
// non-empty list of integers is written as one flow line ([1,2,3]), an
// empty map or list as {} or []. Texts stay texts: a text that a YAML 1.1
// or 1.2 reader would take for a number, a boolean, a null or a date is
// double-quoted, and so is every text with
// characters that YAML gives a meaning or that a reader would not keep as
// they are (control characters become escapes inside the quotes).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korb::mihomo {

// The whole document: a map written at the top level.
std::string renderYAML(const nlohmann::json& document);

// Appends `value` at `depth` (two spaces a level). `afterKey` tells that the
// value follows a "key: " on the current line, so a map or list starts on
// the next line.
void writeYAML(std::string& out, const nlohmann::json& value, int depth, bool afterKey);

// Appends a map as the content of a sequence item, right after the "- " the
// caller has written: its keys line up two columns right of the "-".
void writeYAMLMapInline(std::string& out, const nlohmann::json& map, int depth);

// A map key and a text value in their YAML form: plain when every YAML
// reader gives the same text back, else double-quoted with escapes.
std::string yamlKey(std::string_view key);
std::string yamlString(std::string_view text);

}  // namespace korb::mihomo
