/*
 * A JSON parser driven one character at a time, which picks name and value pairs out of the "stat"
 * array and checks the grammar of the rest without storing it. feed hands each character to step,
 * which first continues the token it is in (token_) and otherwise goes by what may come next
 * (expect_). The stack open_ remembers the slot of each open container, and slot_ says what the
 * current value must be. An entry is delivered when its object closes, to the sink or to
 * counters_. The first fault stops everything, and finish, called once after the last piece,
 * reports it.
 */
#include "xray/xray_stats_reader.h"

#include "base/json_reader.h"
#include "base/strf.h"
#include "base/utf8.h"

namespace korb {

// Named apart from the helpers of other files: the library may be built
// in batches of files.
namespace statsreader {

// A key longer than this is none of the few the reader looks for.
constexpr size_t kMaxKeyBytes = 16;

// The places in JSON's number grammar. A number may stop in kZero, kInt, kFrac or kExp; "-12.5e3"
// passes kSign, kInt, kDot, kFrac, kE and kExp.
enum NumberState { kSign, kZero, kInt, kDot, kFrac, kE, kESign, kExp };

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes outside printable ASCII come out in hex, a newline as '\x0a', so a fault text stays on one
// line.
std::string quoteChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return strf("'%c'", static_cast<int64_t>(c));
  return strf("'\\x%02x'", static_cast<int64_t>(c));
}

}  // namespace statsreader

// A piece may end anywhere, even inside an escape or a number, since the whole parse state lives
// in members. The fault is tested before each character, so the first one is the one reported.
void XrayStatsReader::feed(std::string_view piece) {
  for (char c : piece) {
    if (!fault_.empty()) return;
    step(c);
  }
}

Result<XrayCounters> XrayStatsReader::finish() {
  // A number has no closing character, so the text may run out inside one. It is settled here if
  // the grammar lets it stop at this point; otherwise token_ stays as it is and the check further
  // down reports the early end.
  if (fault_.empty() && token_ == Token::number) {
    if (numberState_ == statsreader::kZero || numberState_ == statsreader::kInt || numberState_ == statsreader::kFrac ||
        numberState_ == statsreader::kExp) {
      token_ = Token::none;
      endNumber();
    }
  }
  if (!fault_.empty()) return fail(Error(fault_));
  // Empty text fails here too, as expect_ still waits for a value.
  if (token_ != Token::none || expect_ != Expect::end) return fail("unexpected end of JSON input");
  // The map is moved out, so a second call would not give the counters again.
  return std::move(counters_);
}

void XrayStatsReader::step(char c) {
  // Inside a token a character is used up and the step ends. A number is the exception: the
  // character that ends it belongs to what follows, so it goes on to the second switch.
  switch (token_) {
    case Token::string:
      if (c == '"') {
        token_ = Token::none;
        endString();
      } else if (c == '\\') {
        token_ = Token::escape;
        // Escapes are kept raw and decoded in endString, once the whole string is there.
        keepChar(c);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        fault_ = "invalid character " + statsreader::quoteChar(c) + " in string literal";
      } else {
        keepChar(c);
      }
      return;
    case Token::escape:
      if (c == 'u') {
        token_ = Token::unicode;
        hexLeft_ = 4;
      } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
        token_ = Token::string;
      } else {
        fault_ = "invalid character " + statsreader::quoteChar(c) + " in string escape code";
        return;
      }
      keepChar(c);
      return;
    case Token::unicode:
      if (!statsreader::isHex(c)) {
        fault_ = "invalid character " + statsreader::quoteChar(c) + " in \\u hexadecimal character escape";
        return;
      }
      keepChar(c);
      if (--hexLeft_ == 0) token_ = Token::string;
      return;
    case Token::number:
      if (numberChar(c)) return;
      token_ = Token::none;
      endNumber();
      if (!fault_.empty()) return;
      break;  // c itself comes after the number
    case Token::literal:
      if (c != literal_.front()) {
        fault_ = "invalid character " + statsreader::quoteChar(c) + " in literal";
        return;
      }
      literal_.remove_prefix(1);
      if (literal_.empty()) {
        token_ = Token::none;
        endValue();
      }
      return;
    case Token::none:
      break;
  }

  if (statsreader::isBlank(c)) return;
  switch (expect_) {
    // The state right after '[', where an empty array may close. After a comma the state is value
    // instead, so the ']' of "[1,]" reaches beginValue and is a fault.
    case Expect::valueOrEnd:
      if (c == ']') {
        closeContainer();
        return;
      }
      [[fallthrough]];
    case Expect::value:
      beginValue(c);
      return;
    case Expect::keyOrEnd:
      if (c == '}') {
        closeContainer();
        return;
      }
      [[fallthrough]];
    case Expect::key:
      if (c != '"') {
        fault_ = "invalid character " + statsreader::quoteChar(c) + " looking for beginning of object key string";
        return;
      }
      // Only the keys of the top-level object and of an entry choose where
      // a value goes.
      keyToken_ = true;
      startString(open_.back().slot == Slot::root || open_.back().slot == Slot::entry, statsreader::kMaxKeyBytes);
      return;
    case Expect::colon:
      if (c != ':') {
        fault_ = "invalid character " + statsreader::quoteChar(c) + " after object key";
        return;
      }
      expect_ = Expect::value;
      // The key is complete by now, so the slot of the value can be fixed before its first
      // character arrives.
      slot_ = memberSlot();
      return;
    case Expect::commaOrEnd: {
      const Frame& top = open_.back();
      if (c == ',') {
        expect_ = top.object ? Expect::key : Expect::value;
        // The element just read may have been a container whose members changed slot_, so it is
        // set again from the array's own frame.
        if (!top.object) slot_ = elementSlot(top.slot);
        return;
      }
      if (c == (top.object ? '}' : ']')) {
        closeContainer();
        return;
      }
      fault_ = "invalid character " + statsreader::quoteChar(c) +
               (top.object ? " after object key:value pair" : " after array element");
      return;
    }
    case Expect::end:
      fault_ = "invalid character " + statsreader::quoteChar(c) + " after top-level value";
      return;
  }
}

// Takes the first character of a value and checks its type against slot_: root and entry must be
// objects, stat an array, name a string and value a number, while a skipped value may be anything.
// Null passes everywhere but at the root.
void XrayStatsReader::beginValue(char c) {
  switch (c) {
    case '{':
      if (slot_ == Slot::stat || slot_ == Slot::name || slot_ == Slot::value) return typeFault("object");
      if (!openContainer(true)) return;
      expect_ = Expect::keyOrEnd;
      key_.clear();
      // Cleared at the start of each entry, so one that lacks a member does not inherit it from
      // the entry before.
      if (slot_ == Slot::entry) {
        name_.clear();
        nameKept_ = true;
        value_ = 0;
      }
      return;
    case '[':
      if (slot_ != Slot::stat && slot_ != Slot::skipped) return typeFault("array");
      if (!openContainer(false)) return;
      expect_ = Expect::valueOrEnd;
      slot_ = elementSlot(open_.back().slot);
      return;
    case '"':
      if (slot_ != Slot::name && slot_ != Slot::skipped) return typeFault("string");
      keyToken_ = false;
      // A skipped string is still checked for its grammar, but its text is not stored.
      startString(slot_ == Slot::name, kMaxNameBytes);
      return;
    case 't':
    case 'f':
      if (slot_ != Slot::skipped) return typeFault("boolean");
      token_ = Token::literal;
      // The first letter is already used up, so what remains to be matched is the rest of the
      // word.
      literal_ = c == 't' ? "rue" : "alse";
      return;
    case 'n':
      // null leaves a member as it was, as the decoder has it; the whole
      // answer null is no answer.
      if (slot_ == Slot::root) return typeFault("null");
      token_ = Token::literal;
      literal_ = "ull";
      return;
    default:
      break;
  }
  if (c != '-' && !statsreader::isDigit(c)) {
    fault_ = "invalid character " + statsreader::quoteChar(c) + " looking for beginning of value";
    return;
  }
  if (slot_ != Slot::value && slot_ != Slot::skipped) return typeFault("number");
  token_ = Token::number;
  negative_ = c == '-';
  integral_ = true;
  overflow_ = false;
  magnitude_ = 0;
  numberState_ = statsreader::kSign;
  // A leading digit is part of the number and has to be counted; a minus sign is recorded in
  // negative_ and leaves the state at kSign. From kSign a digit is accepted in every case, so the
  // result can be ignored.
  if (!negative_) (void)numberChar(c);
}

// Must run before slot_ moves on to the contents, because the frame records the slot of the
// container itself. The depth limit bounds how far the input can grow the stack.
bool XrayStatsReader::openContainer(bool object) {
  if (open_.size() >= static_cast<size_t>(jsonf::kMaxDepth)) {
    fault_ = jsonf::kTooDeepText;
    return false;
  }
  open_.push_back(Frame{object, slot_});
  return true;
}

void XrayStatsReader::closeContainer() {
  const Frame frame = open_.back();
  open_.pop_back();
  // Delivered at the closing brace, since "name" and "value" may come in either order.
  if (frame.slot == Slot::entry) keepEntry();
  endValue();
}

void XrayStatsReader::endValue() { expect_ = open_.empty() ? Expect::end : Expect::commaOrEnd; }

// The same key means different things by its parent: "stat" counts in the root object and "name"
// in an entry. In {"stat":[{"name":"a","value":5}]} the slots run root, stat, entry, name, value.
XrayStatsReader::Slot XrayStatsReader::memberSlot() const {
  const Slot object = open_.back().slot;
  if (object == Slot::root && key_ == "stat") return Slot::stat;
  if (object == Slot::entry && key_ == "name") return Slot::name;
  if (object == Slot::entry && key_ == "value") return Slot::value;
  return Slot::skipped;
}

XrayStatsReader::Slot XrayStatsReader::elementSlot(Slot array) {
  return array == Slot::stat ? Slot::entry : Slot::skipped;
}

void XrayStatsReader::startString(bool keep, size_t limit) {
  token_ = Token::string;
  keepText_ = keep;
  textLimit_ = limit;
  textTooLong_ = false;
  text_.clear();
}

void XrayStatsReader::keepChar(char c) {
  if (!keepText_) return;
  if (text_.size() < textLimit_) {
    text_.push_back(c);
  } else {
    textTooLong_ = true;
  }
}

void XrayStatsReader::endString() {
  const bool kept = keepText_ && !textTooLong_;
  // The raw text goes through the JSON reader in quotes again, but only if it holds an escape;
  // plain names skip that cost.
  if (kept && text_.find('\\') != std::string::npos) {
    auto v = jsonf::readText("\"" + text_ + "\"");
    if (!v || !v->is_string()) {
      fault_ = v ? "invalid string escape" : v.error().message();
      return;
    }
    text_ = std::move(v->get_ref<std::string&>());
  }
  if (kept && !isValidUTF8(text_)) {
    fault_ = "invalid UTF-8 in string";
    return;
  }
  // An overlong name ends up empty with nameKept_ false, which keeps keepEntry from filing its
  // value under the empty name.
  if (!kept) text_.clear();
  // Copied, not moved: the buffers stay, and tens of thousands of names
  // cost no allocation each.
  if (keyToken_) {
    keyToken_ = false;
    key_.assign(text_);  // empty for a key too long to be one looked for
    expect_ = Expect::colon;
    return;
  }
  if (slot_ == Slot::name) {
    name_.assign(text_);
    nameKept_ = kept;
  }
  endValue();
}

// True means c was dealt with, either as part of the number or by setting fault_; callers have to
// look at fault_ to tell. Each break out of the switch leads to the fault at the end.
bool XrayStatsReader::numberChar(char c) {
  const bool digit = statsreader::isDigit(c);
  switch (numberState_) {
    case statsreader::kSign:
      if (!digit) break;
      numberState_ = c == '0' ? statsreader::kZero : statsreader::kInt;
      addDigit(c);
      return true;
    case statsreader::kZero:
    case statsreader::kInt:
      if (digit && numberState_ == statsreader::kInt) {
        addDigit(c);
        return true;
      }
      if (c == '.' || c == 'e' || c == 'E') {
        integral_ = false;
        numberState_ = c == '.' ? statsreader::kDot : statsreader::kE;
        return true;
      }
      if (digit) break;  // a leading zero
      return false;
    case statsreader::kDot:
      if (!digit) break;
      numberState_ = statsreader::kFrac;
      return true;
    case statsreader::kFrac:
      if (digit) return true;
      if (c != 'e' && c != 'E') return false;
      numberState_ = statsreader::kE;
      return true;
    case statsreader::kE:
      if (c == '+' || c == '-') {
        numberState_ = statsreader::kESign;
        return true;
      }
      if (!digit) break;
      numberState_ = statsreader::kExp;
      return true;
    case statsreader::kESign:
      if (!digit) break;
      numberState_ = statsreader::kExp;
      return true;
    case statsreader::kExp:
      return digit;
    default:
      break;
  }
  fault_ = "invalid character " + statsreader::quoteChar(c) + " in numeric literal";
  return true;
}

void XrayStatsReader::addDigit(char c) {
  const auto d = static_cast<uint64_t>(c - '0');
  // 2^63 is the largest magnitude an int64 holds (negative).
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // Tested before multiplying, so the product cannot wrap. With 922337203685477580 so far, a
  // further 8 gives exactly 2^63 and fits, while a 9 sets overflow_.
  if (magnitude_ > (kLimit - d) / 10) {
    overflow_ = true;
  } else {
    magnitude_ = magnitude_ * 10 + d;
  }
}

void XrayStatsReader::endNumber() {
  if (slot_ == Slot::value) {
    constexpr uint64_t kMaxPositive = (uint64_t{1} << 63) - 1;
    // Only integers in the int64 range pass, so 12.0 and 1e3 are refused; a magnitude of 2^63 is
    // allowed with a minus sign alone. Skipped numbers are not held to this.
    if (!integral_ || overflow_ || (!negative_ && magnitude_ > kMaxPositive)) return typeFault("number");
    // Negated while unsigned, because 2^63 has no positive int64 to negate.
    value_ = negative_ ? static_cast<int64_t>(0 - magnitude_) : static_cast<int64_t>(magnitude_);
  }
  endValue();
}

void XrayStatsReader::keepEntry() {
  if (!nameKept_) return;
  // The sink gets zeros and repeated names too, so replacing an earlier value is left to it.
  if (sink_) return sink_(name_, value_);
  // A missing counter reads as zero: a zero one is not kept, so an idle
  // router's baseline holds only the outbounds that ever moved.
  if (value_ == 0) {
    // A later zero replaces an earlier total by removing it.
    counters_.erase(name_);
  } else if (counters_.size() < kMaxCounters || counters_.contains(name_)) {
    counters_[std::move(name_)] = value_;
  }
}

// slot_ must still be that of the offending value, as it names what was expected. A quoted counter
// gives "json: cannot unmarshal string into field value of type int64".
void XrayStatsReader::typeFault(std::string_view type) {
  std::string_view into;
  switch (slot_) {
    case Slot::root:
      into = "stats response";
      break;
    case Slot::stat:
      into = "field stat";
      break;
    case Slot::entry:
      into = "stat entry";
      break;
    case Slot::name:
      into = "field name";
      break;
    case Slot::value:
      into = "field value of type int64";
      break;
    case Slot::skipped:
      break;
  }
  fault_ = "json: cannot unmarshal " + std::string(type) + " into " + std::string(into);
}

Result<XrayCounters> parseXrayStatsOutput(std::string_view out) {
  XrayStatsReader reader;
  reader.feed(out);
  return reader.finish();
}

}  // namespace korb
