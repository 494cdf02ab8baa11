#include "base/json_text.h"

#include <array>
#include <cstdint>

#include "base/utf8.h"

namespace korb::jsonf {

namespace {

// Whether the text holds anything that must be escaped, or invalid UTF-8;
// markup tells whether it holds "<", ">" or "&" (looked at while nothing
// else decided).
bool needsLibrary(std::string_view s, bool& markup) {
  // Per byte: 0 plain, 1 must be escaped, 2 markup, 3 begins a multi-byte
  // sequence (checked on its own).
  static constexpr auto kKind = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = t[0x7f] = 1;
    t['<'] = t['>'] = t['&'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
    return t;
  }();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t kind = kKind[static_cast<unsigned char>(s[i])];
    if (kind == 0) {
      ++i;
    } else if (kind == 1) {
      return true;
    } else if (kind == 2) {
      markup = true;
      ++i;
    } else {
      const size_t len = utf8At(s, i).length;
      if (len == 0) return true;
      i += len;
    }
  }
  return false;
}

}  // namespace

void TextWriter::key(std::string_view k) {
  newLine();
  quoted(k);
  out_ += answer_ ? ":" : ": ";
  afterKey_ = true;
}

void TextWriter::rawValue(std::string_view text) {
  beforeValue();
  const size_t indent = 2 * empty_.size();
  for (size_t from = 0; from < text.size();) {
    const size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      out_.append(text.substr(from));
      break;
    }
    out_.append(text.substr(from, nl + 1 - from));
    out_.append(indent, ' ');
    from = nl + 1;
  }
}

void TextWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  empty_.push_back(true);
}

void TextWriter::close(char bracket) {
  drainIfFull();
  bool empty = empty_.back();
  empty_.pop_back();
  if (!empty && !answer_) {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
  }
  out_ += bracket;
}

void TextWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) newLine();
}

void TextWriter::newLine() {
  drainIfFull();
  if (answer_) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    return;
  }
  out_ += empty_.back() ? "\n" : ",\n";
  empty_.back() = false;
  out_.append(2 * empty_.size(), ' ');
}

// Plain printable ASCII and valid UTF-8 go out as they are; anything that
// needs escaping or holds invalid UTF-8 goes through the JSON library's own
// writer, so both ways give the same bytes.
void TextWriter::quoted(std::string_view s) {
  bool markup = false;
  if (needsLibrary(s, markup)) {
    std::string dumped = dump(nlohmann::json(std::string(s)), -1);
    if (answer_) {
      appendEscapingMarkup(dumped);
    } else {
      out_ += dumped;
    }
    return;
  }
  out_ += '"';
  if (answer_ && markup) {
    appendEscapingMarkup(s);
  } else {
    out_ += s;
  }
  out_ += '"';
}

void TextWriter::appendEscapingMarkup(std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* escaped = s[i] == '<' ? "\\u003c" : s[i] == '>' ? "\\u003e" : s[i] == '&' ? "\\u0026" : nullptr;
    if (!escaped) continue;
    out_.append(s, from, i - from);
    out_ += escaped;
    from = i + 1;
  }
  out_.append(s, from);
}

}  // namespace korb::jsonf
