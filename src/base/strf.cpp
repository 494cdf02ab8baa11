/*
 * Renders Go-style printf formats from type-erased arguments and holds the escaping helpers that
 * go with them. vformatGo scans the format, collects flags, width and precision into a Spec, and
 * hands each verb with the next argument to formatOne, which appends the text for that kind of
 * argument, mostly through pad. A verb that is missing or does not fit its argument does not stop
 * the output but shows up in it as a %! marker. No state is kept between calls.
 */
#include "base/strf.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>

#include "base/error.h"

namespace korb {

namespace detail {
// The header only forward-declares Error, so its templates reach the message through this
// function, where the class is complete.
const std::string& errorText(const Error& e) { return e.message(); }
}  // namespace detail

namespace {

struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
};

// Width is a minimum counted in bytes: longer text goes out whole, and the default -1 never pads.
// The minus flag wins over zero, and zeros are used only when numeric is set. For example, -42
// under %06d has three bytes to fill and gives -00042.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // zero padding goes after the sign
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out += body[0];
      out.append(fill, '0');
      out += body.substr(1);
    } else {
      out.append(fill, '0');
      out += body;
    }
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 and UTF-8 text passes
  // through unchanged.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      appendBackslashEscape(out, c, false);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// %v and %g without precision: the shortest digits that read back, in
// exponent form when the exponent is below -4 or at least 6 (1e+06).
std::string shortestGoFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  const size_t e = sci.find('e');
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // read. 1500000 is 1.5e+06 here, exponent 6, and stays so; 250000 is 2.5e+05, exponent 5, and is
  // written again as 250000.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

std::string floatText(double f, char verb, int prec) {
  switch (verb) {
    case 'f':
    case 'F':
      return fmt::format("{:.{}f}", f, prec < 0 ? 6 : prec);
    case 'e':
      return fmt::format("{:.{}e}", f, prec < 0 ? 6 : prec);
    case 'g':
      if (prec >= 0) return fmt::format("{:.{}g}", f, prec);
      return shortestGoFloat(f);
    default:
      return shortestGoFloat(f);
  }
}

// Names the verb, then the argument's Go type and value: %d given the string abc yields
// %!d(string=abc). Callers append this without padding.
std::string badVerb(char verb, const FmtArg& a) {
  std::string type;
  switch (a.kind) {
    case FmtArg::Kind::Int:
      type = "int=" + std::to_string(a.i);
      break;
    case FmtArg::Kind::Uint:
      type = "uint=" + std::to_string(a.u);
      break;
    case FmtArg::Kind::Float:
      type = "float64=" + fmt::format("{}", a.f);
      break;
    case FmtArg::Kind::Bool:
      type = std::string("bool=") + (a.b ? "true" : "false");
      break;
    case FmtArg::Kind::Str:
      type = "string=" + std::string(a.text());
      break;
    case FmtArg::Kind::Err:
      type = "error=" + std::string(a.text());
      break;
    case FmtArg::Kind::Nil:
      type = "<nil>";
      break;
  }
  return fmt::format("%!{}({})", verb, type);
}

// The verb is looked at first, the argument's kind second. Text is only appended to out, so
// vformatGo can pass either its result or a scratch string.
void formatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      switch (a.kind) {
        case K::Int:
          pad(out, std::to_string(a.i), sp, true);
          return;
        case K::Uint:
          pad(out, std::to_string(a.u), sp, true);
          return;
        case K::Float:
          pad(out, floatText(a.f, 'v', sp.prec), sp, true);
          return;
        case K::Bool:
          pad(out, a.b ? "true" : "false", sp, false);
          return;
        case K::Nil:
          pad(out, verb == 's' ? "%!s(<nil>)" : "<nil>", sp, false);
          return;
        case K::Str:
        case K::Err: {
          std::string_view t = a.text();
          if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < t.size()) t = t.substr(0, sp.prec);
          pad(out, t, sp, false);
          return;
        }
      }
      return;
    case 'd':
      if (a.kind == K::Int) {
        std::string t = std::to_string(a.i);
        if (sp.plus && a.i >= 0) t = "+" + t;
        pad(out, t, sp, true);
      } else if (a.kind == K::Uint) {
        pad(out, (sp.plus ? "+" : "") + std::to_string(a.u), sp, true);
      } else {
        out += badVerb(verb, a);
      }
      return;
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      std::string t;
      if (a.kind == K::Int) {
        // Negated as unsigned, because the lowest int64_t has no positive counterpart and a signed
        // negation would overflow. The sign is put back in front: -255 gives -ff.
        uint64_t mag = a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
        t = (a.i < 0 ? "-" : "") + (upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag));
      } else if (a.kind == K::Uint) {
        t = upper ? fmt::format("{:X}", a.u) : fmt::format("{:x}", a.u);
      } else if (a.kind == K::Str || a.kind == K::Err) {
        // Each byte takes two digits, a leading zero included, so byte boundaries stay clear: AB
        // gives 4142.
        for (unsigned char c : a.text()) t += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
      } else {
        out += badVerb(verb, a);
        return;
      }
      pad(out, t, sp, true);
      return;
    }
    case 't':
      if (a.kind == K::Bool) {
        pad(out, a.b ? "true" : "false", sp, false);
      } else {
        out += badVerb(verb, a);
      }
      return;
    case 'q':
      if (a.kind == K::Str || a.kind == K::Err) {
        pad(out, quoteGo(a.text()), sp, false);
      } else if (a.kind == K::Int) {
        pad(out, quoteGo(std::string(1, static_cast<char>(a.i))), sp, false);
      } else {
        out += badVerb(verb, a);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind == K::Float) {
        pad(out, floatText(a.f, verb, sp.prec), sp, true);
      } else if (a.kind == K::Int) {
        out += badVerb(verb, a);
      } else {
        out += badVerb(verb, a);
      }
      return;
    case 'c':
      if (a.kind == K::Int || a.kind == K::Uint) {
        out += static_cast<char>(a.kind == K::Int ? a.i : static_cast<int64_t>(a.u));
      } else {
        out += badVerb(verb, a);
      }
      return;
    default:
      out += badVerb(verb, a);
  }
}

}  // namespace

void appendBackslashEscape(std::string& out, uint32_t cp, bool upperHex) {
  switch (cp) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // Index of the first hex digit, past the backslash and its letter. The capitals loop starts
  // here, so text already in out keeps its case.
  const size_t digits = out.size() + 2;
  if (cp < 0x100) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
  } else if (cp < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
  }
  if (!upperHex) return;
  for (size_t i = digits; i < out.size(); ++i) {
    if (out[i] >= 'a' && out[i] <= 'f') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
}

// Backslashes and bytes from 0x80 up are copied as they are. UTF-8 stays readable, but an escaped
// newline looks the same as a backslash and n already in the text.
void appendWithoutControls(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
}

// args must hold count entries; they are used in order, one for each verb, and %% uses none. For
// %-5d with 42, the scan sets minus, width 5 and verb d, and the output is 42 and three spaces.
std::string vformatGo(std::string_view f, const FmtArg* args, size_t count, bool escapeControls) {
  std::string out;
  out.reserve(f.size() + 16 * count);
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      char fl = f[j];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    // The flag loop has already taken a leading 0, so %05d arrives with zero set and only the 5
    // left to read.
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[j] - '0');
      ++j;
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      sp.prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        sp.prec = sp.prec * 10 + (f[j] - '0');
        ++j;
      }
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= count) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    // The value is rendered apart so that the format around it is not escaped. Padding comes
    // before escaping: a newline under %3s is filled to three bytes, then shows as four
    // characters.
    if (escapeControls && verb != 'q') {
      std::string piece;
      formatOne(piece, verb, sp, args[argi++]);
      appendWithoutControls(out, piece);
    } else {
      formatOne(out, verb, sp, args[argi++]);
    }
  }
  if (argi < count) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < count; ++k) {
      if (k > argi) out += ", ";
      std::string v;
      formatOne(v, 'v', Spec{}, args[k]);
      out += v;
    }
    out += ')';
  }
  return out;
}

}  // namespace korb
