// JSON text as the service writes it, for its files and its answers: two
// spaces of indent per level, keys in the order given, Chinese and every
// other valid UTF-8 kept as it is, and invalid UTF-8 inside a text written as
// U+FFFD so that encoding never fails because of what a text holds.
#pragma once

#include <charconv>
#include <concepts>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korb::jsonf {

// A whole value as text; indent -1 gives the compact form.
template <class J>
std::string dump(const J& v, int indent = 2) {
  return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Writes a document straight into one string, laid out exactly as dump with
// an indent of 2 lays out the same value: large documents (data.json) cost
// no tree of values on the way. The caller keeps the nesting right: a key
// before every value inside an object, none inside an array.
class TextWriter {
 public:
  // A file: two spaces of indent per level. An answer of the web API:
  // compact, as dump with an indent of -1, and "<", ">" and "&" in texts
  // written as \u003c, \u003e and \u0026 so it can never be read as markup.
  enum class Layout { File, Answer };
  // Text already in out stays in front of what is written.
  explicit TextWriter(Layout layout = Layout::File, std::string out = {})
      : out_(std::move(out)), answer_(layout == Layout::Answer) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view k);
  void null() {
    beforeValue();
    out_ += "null";
  }
  void boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
  }
  template <std::integral N>
  requires(!std::same_as<N, bool>) void number(N n) {
    beforeValue();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }
  void string(std::string_view s) {
    beforeValue();
    quoted(s);
  }
  // A whole value at the current place, laid out as dump lays it out inside
  // a document; objects keep the order the value iterates them in.
  template <class J>
  void value(const J& v) {
    beforeValue();
    tree(v, empty_.size());
  }

  // A whole value given as its text on its own (what value() writes in a
  // fresh writer of the same layout), indented to the current place.
  void rawValue(std::string_view text);

  // From now on hands the text written so far to drain whenever it holds at
  // least limit bytes, and at flush: a document larger than memory goes to
  // its file piece by piece. drain takes the text as it is.
  void drainTo(std::function<void(std::string_view)> drain, size_t limit = 64 * 1024) {
    drain_ = std::move(drain);
    limit_ = limit;
  }
  void flush() {
    if (drain_ && !out_.empty()) drain_(out_);
    out_.clear();
  }

  std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  // Separator, line break and indent before an array element; nothing after
  // a key or for the top-level value.
  void beforeValue();
  void newLine();
  void quoted(std::string_view s);
  void appendEscapingMarkup(std::string_view s);

  void drainIfFull() {
    if (drain_ && out_.size() >= limit_) flush();
  }
  // A whole value at depth, in the layout the other calls give; a value is
  // small enough that nothing is drained inside it.
  template <class J>
  void tree(const J& v, size_t depth) {
    if (v.is_object() || v.is_array()) {
      const bool object = v.is_object();
      if (v.empty()) {
        out_ += object ? "{}" : "[]";
        return;
      }
      out_ += object ? '{' : '[';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (answer_) {
          if (!first) out_ += ',';
        } else {
          out_ += first ? "\n" : ",\n";
          out_.append(2 * (depth + 1), ' ');
        }
        first = false;
        if (object) {
          quoted(it.key());
          out_ += answer_ ? ":" : ": ";
        }
        tree(it.value(), depth + 1);
      }
      if (!answer_) {
        out_ += '\n';
        out_.append(2 * depth, ' ');
      }
      out_ += object ? '}' : ']';
    } else if (v.is_string()) {
      quoted(v.template get_ref<const typename J::string_t&>());
    } else {
      out_ += dump(v, -1);
    }
  }

  std::string out_;
  std::function<void(std::string_view)> drain_;
  size_t limit_ = 0;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
  bool afterKey_ = false;
  bool answer_ = false;
};

}  // namespace korb::jsonf
