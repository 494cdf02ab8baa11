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

#include <functional>
#include <map>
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

// A document written piece by piece, laid out exactly as renderYAML lays out
// the same tree: its text goes to a sink whenever a chunk's worth is held,
// so a large document is never held whole. The writers below append to
// text; callers call drainIfFull between entries and drain at the end.
struct YamlStream {
  std::string text;
  std::function<void(std::string_view)> sink;

  void drainIfFull() {
    if (text.size() >= 64 * 1024) drain();
  }
  void drain() {
    if (sink && !text.empty()) sink(text);
    text.clear();
  }
};

// The indent of depth, then a map entry's key and what follows it (the
// value comes next on the same line, or a map or list on the next lines).
void writeYAMLKey(std::string& out, std::string_view key, int depth);

// The entry lines of a map at depth, keys in ascending order as the tree
// writer orders them: the values of small through writeYAML, those of large
// by their writers, which append what follows "key: " (a map or a list:
// the line break, then its lines). inlineFirst: the map is a list item
// whose "- " is written, so its first key follows it.
void writeYAMLMapEntries(YamlStream& out, int depth, const nlohmann::json& small,
                         const std::map<std::string, std::function<void()>>& large, bool inlineFirst = false);

// A list item at depth: "- " and the value as writeYAML writes a list's
// item.
void writeYAMLListItem(std::string& out, const nlohmann::json& item, int depth);
// A text item, as writeYAMLListItem writes it.
void writeYAMLTextItem(std::string& out, std::string_view text, int depth);

}  // namespace korb::mihomo
