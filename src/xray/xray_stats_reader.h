// The statistics command's JSON, read as it arrives. With every outbound of
// a large router in use the engine lists two counters per node, megabytes of
// text of which an idle router keeps nothing: the reader holds only the
// counter being read and the counters that are not zero.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace korb {

// Counter name -> running total in bytes.
using XrayCounters = std::unordered_map<std::string, int64_t>;

// Takes each counter as it is read, zeros included, in the order of the
// answer; the name lives only for the call.
using XrayCounterSink = std::function<void(std::string_view name, int64_t value)>;

class XrayStatsReader {
 public:
  XrayStatsReader() = default;
  // Hands every counter to the sink instead of keeping it: finish() then
  // gives no counters, and nothing grows with the names.
  explicit XrayStatsReader(XrayCounterSink sink) : sink_(std::move(sink)) {}

  // More counters than this are not kept: two per outbound of a router
  // far larger than any the service runs.
  static constexpr size_t kMaxCounters = 1 << 18;
  // A longer name is no outbound's counter and is not kept.
  static constexpr size_t kMaxNameBytes = 1024;

  // The next piece of the text; after a fault the rest is not looked at.
  void feed(std::string_view piece);
  // The counters once the whole text was fed: every "stat" entry's "name"
  // with its "value", a later entry replacing an earlier one, zeros left
  // out. Fails on what is not JSON, on nesting deeper than the bounded
  // reader allows, and where a member read has the wrong type (a "value"
  // that is not an integer, such as a quoted number).
  Result<XrayCounters> finish();

 private:
  // Where a value is read: what it must be and where it goes.
  enum class Slot : uint8_t { root, stat, entry, name, value, skipped };
  // What the parser waits for next, outside a token.
  enum class Expect : uint8_t { value, valueOrEnd, keyOrEnd, key, colon, commaOrEnd, end };
  enum class Token : uint8_t { none, string, escape, unicode, number, literal };
  struct Frame {
    bool object;
    Slot slot;  // the slot of the container itself
  };

  void step(char c);
  void beginValue(char c);
  void endValue();
  bool openContainer(bool object);
  void closeContainer();
  Slot memberSlot() const;
  static Slot elementSlot(Slot array);
  void startString(bool keep, size_t limit);
  void keepChar(char c);
  void endString();
  // False when c ends the number rather than belonging to it.
  bool numberChar(char c);
  void addDigit(char c);
  void endNumber();
  void keepEntry();
  void typeFault(std::string_view type);

  std::vector<Frame> open_;
  Expect expect_ = Expect::value;
  Token token_ = Token::none;
  Slot slot_ = Slot::root;  // of the value being read
  bool keyToken_ = false;   // the string being read is a key
  // The raw text of a string that is kept (a key that may choose a slot, a
  // counter's name), escapes and all, up to its limit.
  bool keepText_ = false;
  size_t textLimit_ = 0;
  bool textTooLong_ = false;
  std::string text_;
  std::string key_;  // the last key of the innermost object, decoded
  int hexLeft_ = 0;
  // A number as its grammar goes, and its magnitude while it fits an int64.
  int numberState_ = 0;
  bool negative_ = false;
  bool integral_ = true;
  bool overflow_ = false;
  uint64_t magnitude_ = 0;
  std::string_view literal_;  // what is left of true, false or null
  // The entry being read.
  std::string name_;
  bool nameKept_ = true;
  int64_t value_ = 0;
  XrayCounters counters_;
  XrayCounterSink sink_;
  std::string fault_;
};

// The counters of a whole text, as the reader gives them.
Result<XrayCounters> parseXrayStatsOutput(std::string_view out);

}  // namespace korb
