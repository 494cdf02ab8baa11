// The one way JSON from outside the process becomes values here: request
// bodies, subscription bodies, center answers, what a managed server's files
// say, engine answers, and the service's own files (anyone with a shell on
// the router can edit those). Two rules hold for every document:
// - nesting deeper than kMaxDepth is refused at the first bracket past it,
//   so no tree the service holds can take a recursive copy, dump or
//   destructor past a small thread's stack, and a hostile document costs no
//   more than its first few levels;
// - only what the caller keeps is built: the values of keys it does not
//   read are checked and dropped as they stream past, and the parser
//   itself holds no copy of the text (json_sax_parse.cpp says why it is
//   not the library's).
// Handlers of their own (data.json, subscription lists) run through saxRead,
// under the same bound.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb::jsonf {

using Json = nlohmann::json;

// The deepest legitimate document (a server's Xray configuration, data.json)
// nests fewer than ten levels.
inline constexpr int kMaxDepth = 64;

// Typed details on the errors of readText, for callers whose answer depends on
// the fault.
struct TooDeep {};       // nesting beyond kMaxDepth
struct TrailingText {};  // something other than white space after the value

struct ReadOptions {
  // Only white space may follow the value; false stops after it, as a
  // stream decoder does.
  bool wholeText = true;
  // The object members to build: called with the depth of the object (1 for
  // the top-level object's keys, 2 for an object inside it, and so on) and
  // the key. False skips the member's value. Empty keeps everything.
  std::function<bool(int depth, std::string_view key)> keep;
  // False reads a top-level array for its syntax alone and gives [], for
  // callers that take nothing but an object.
  bool topArrayElements = true;
  // A smaller bound, for documents known to be flat; never above kMaxDepth.
  int maxDepth = kMaxDepth;
};

// Faults read as Go's decoder words them ("unexpected end of JSON input",
// "invalid character '}' looking for beginning of value"); past the bound
// the text is "exceeded max depth" with the detail TooDeep, and text after
// a whole value carries TrailingText.
Result<Json> readText(std::string_view text, const ReadOptions& options = {});

// The nesting count of a handler of its own, with a bound of its own
// below kMaxDepth when it wants one.
class Depth {
 public:
  explicit Depth(int bound = kMaxDepth) : bound_(bound < kMaxDepth ? bound : kMaxDepth) {}

  // False past the bound; the handler then returns false, which ends the
  // parse, and tooDeep() says why.
  bool enter() {
    if (++depth_ <= bound_) return true;
    tooDeep_ = true;
    return false;
  }
  void leave() { --depth_; }
  int current() const { return depth_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  int bound_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

// Builds one value as a tree from a handler's events, for handlers that
// keep some values whole.
class TreeBuilder {
 public:
  // True when the value is complete.
  bool add(Json&& v) {
    place(std::move(v));
    return open_.empty();
  }
  void begin(Json&& container) { open_.push_back(place(std::move(container))); }
  // True when the value is complete.
  bool end() {
    open_.pop_back();
    return open_.empty();
  }
  void key(std::string&& k) { key_ = std::move(k); }
  // The finished value; the builder is ready for the next one.
  Json take() {
    Json v = std::move(root_);
    root_ = Json();
    return v;
  }

 private:
  // Values only go into the innermost open container, so the pointers to
  // the outer ones stay valid.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_object()) {
      Json& slot = top[key_];  // a repeated key: the later value counts, as in a whole parse
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

// The text of the depth refusal, for handlers of their own.
inline constexpr const char* kTooDeepText = "exceeded max depth";
// The ids of what a handler's parse_error gets: a fault of the text's
// syntax, or nesting past kMaxDepth (the text is kTooDeepText).
inline constexpr int kSyntaxId = 101;
inline constexpr int kTooDeepId = 102;

// Runs a handler over text, with the events and the acceptance of the JSON
// library's own parser, and nesting refused past kMaxDepth. True when the
// whole document was read; false when the parser or the handler stopped it
// (the handler knows why: its parse_error was called, or it said no).
// Throws nothing: a failure to allocate on the way is a false, with
// whatText set.
bool saxRead(std::string_view text, nlohmann::json_sax<Json>& handler, bool wholeText = true,
             std::string* whatText = nullptr);

}  // namespace korb::jsonf
