// The parser behind every read of outside JSON. It accepts what the JSON
// library accepts (RFC 8259, strings of well-formed UTF-8, a leading byte
// order mark) and hands the same events to the same handlers, but holds
// nothing of the text on its way: the library's own lexer keeps a raw copy
// of every token and of everything between two strings or numbers, so that
// 16 MiB of brackets, blanks or one long string costs it two or three times
// the text. Here a string costs its decoded value, a number its digits, and
// nesting one bit per level up to kMaxDepth. Texts of faults read as Go's
// decoder words them.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/strf.h"

namespace korb::jsonf {

namespace {

using Sax = nlohmann::json_sax<Json>;

// What the handler's parse_error gets; its id tells depth from syntax.
class ReadFault : public nlohmann::detail::exception {
 public:
  ReadFault(int id, const std::string& what) : exception(id, what.c_str()) {}
};

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return strf("'%c'", static_cast<int64_t>(c));
  return strf("'\\x%02x'", static_cast<int64_t>(c));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

class Parser {
 public:
  Parser(std::string_view text, Sax& sax, bool wholeText)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), sax_(sax), wholeText_(wholeText) {}

  bool run() {
    if (!skipByteOrderMark()) return false;
    for (;;) {
      if (!value()) return false;
      // After a whole value: close what ends here, up to the next value.
      for (;;) {
        if (open_.empty()) return finish();
        skipBlanks();
        if (p_ == end_) return unexpectedEnd();
        const char c = *p_;
        const bool object = open_.back();
        if (c == ',') {
          ++p_;
          if (object && !key()) return false;
          break;
        }
        if (c == (object ? '}' : ']')) {
          ++p_;
          if (!close()) return false;
          continue;
        }
        return invalid(object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  // One value from p_ on: a scalar whole, or containers opened down to the
  // first value that is no container (or to one that is empty), so that
  // nesting costs no stack.
  bool value() {
    for (;;) {
      skipBlanks();
      if (p_ == end_) return unexpectedEnd();
      const char c = *p_;
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        ++p_;
        if (!open(object)) return false;
        skipBlanks();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          return close();
        }
        if (object && !key()) return false;
        continue;  // its first member's value, or its first element
      }
      switch (c) {
        case '"': {
          std::string s;
          return text(s) && sax_.string(s);
        }
        case 't':
          return literal("true") && sax_.boolean(true);
        case 'f':
          return literal("false") && sax_.boolean(false);
        case 'n':
          return literal("null") && sax_.null();
        default:
          if (c == '-' || isDigit(c)) return number();
          return invalid("looking for beginning of value");
      }
    }
  }

  bool open(bool object) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) return fault(kTooDeepId, kTooDeepText);
    open_.push_back(object);
    return object ? sax_.start_object(static_cast<std::size_t>(-1)) : sax_.start_array(static_cast<std::size_t>(-1));
  }

  bool close() {
    const bool object = open_.back();
    open_.pop_back();
    return object ? sax_.end_object() : sax_.end_array();
  }

  // A member's key and its colon.
  bool key() {
    skipBlanks();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != '"') return invalid("looking for beginning of object key string");
    std::string k;
    if (!text(k)) return false;
    skipBlanks();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != ':') return invalid("after object key");
    ++p_;
    return sax_.key(k);
  }

  bool finish() {
    if (!wholeText_) return true;
    skipBlanks();
    if (p_ == end_) return true;
    return invalid("after top-level value");
  }

  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return unexpectedEnd();
      if (*p_ != word[i]) return invalid(strf("in literal %s (expecting %s)", word, quoteChar(word[i])));
    }
    return true;
  }

  // A string from its opening quote; out gets the decoded text.
  bool text(std::string& out) {
    ++p_;
    // Its end first, so the value is allocated once at most at its size.
    const char* q = p_;
    while (q < end_ && *q != '"') {
      if (*q != '\\') {
        ++q;
      } else if (end_ - q < 2) {
        q = end_;
      } else {
        q += 2;
      }
    }
    if (q >= end_) {
      p_ = end_;
      return unexpectedEnd();
    }
    out.reserve(static_cast<size_t>(q - p_));
    while (p_ < q) {
      const char* run = p_;
      while (p_ < q && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
             *p_ != '\\') {
        ++p_;
      }
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == q) break;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20) return invalid("in string literal");
      if (c >= 0x80) {
        const size_t n =
            utf8Sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(q));
        if (n == 0) return fault(kSyntaxId, "invalid UTF-8 in string literal");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (!escape(out)) return false;
    }
    ++p_;  // the closing quote
    return true;
  }

  // An escape from its backslash.
  bool escape(std::string& out) {
    ++p_;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        --p_;
        return invalid("in string escape code");
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xdc00 && cp <= 0xdfff) return fault(kSyntaxId, "invalid surrogate pair in string literal");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return fault(kSyntaxId, "invalid surrogate pair in string literal");
      }
      p_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fault(kSyntaxId, "invalid surrogate pair in string literal");
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUTF8(out, cp);
    return true;
  }

  bool hex4(uint32_t& cp) {
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return unexpectedEnd();
      const int d = hexDigit(*p_);
      if (d < 0) return invalid("in \\u hexadecimal character escape");
      cp = cp << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  bool digits() {
    if (p_ == end_) return unexpectedEnd();
    if (!isDigit(*p_)) return invalid("in numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return true;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    // Integers that fit are integers; the rest are floating, as the
    // library has it.
    if (integer && negative) {
      int64_t v = 0;
      if (std::from_chars(start, p_, v).ec == std::errc()) return sax_.number_integer(v);
    } else if (integer) {
      uint64_t v = 0;
      if (std::from_chars(start, p_, v).ec == std::errc()) return sax_.number_unsigned(v);
    }
    std::string token(start, p_);
    const double v = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(v)) return fault(kSyntaxId, strf("number overflow parsing '%s'", token));
    return sax_.number_float(v, token);
  }

  void skipBlanks() {
    while (p_ < end_ && isBlank(*p_)) ++p_;
  }

  bool skipByteOrderMark() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) != 0xef) return true;
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[1]) == 0xbb && static_cast<unsigned char>(p_[2]) == 0xbf) {
      p_ += 3;
      return true;
    }
    return fault(kSyntaxId, "invalid byte order mark");
  }

  bool unexpectedEnd() { return fault(kSyntaxId, "unexpected end of JSON input"); }

  bool invalid(const std::string& context) {
    return fault(kSyntaxId, strf("invalid character %s %s", quoteChar(static_cast<unsigned char>(*p_)), context));
  }

  bool fault(int id, const std::string& what) {
    const std::string token = p_ < end_ ? std::string(1, *p_) : std::string();
    return sax_.parse_error(static_cast<std::size_t>(p_ - begin_), token, ReadFault(id, what));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Sax& sax_;
  const bool wholeText_;
  std::vector<bool> open_;  // per open container: an object (else an array)
};

}  // namespace

bool saxRead(std::string_view text, nlohmann::json_sax<Json>& handler, bool wholeText, std::string* whatText) {
  try {
    return Parser(text, handler, wholeText).run();
  } catch (const std::exception& e) {
    // What is thrown on the way (memory) still fails this document, not
    // the process.
    if (whatText) *whatText = e.what();
    return false;
  }
}

}  // namespace korb::jsonf
