/*
 * Builds a duration's text from right to left: the unit first, then fraction, seconds, minutes and
 * hours, each put in front of what is there.
 */
#include "base/duration_text.h"

#include <cstdint>

namespace korb {

namespace {

// Prepends the digits of v.
void prependInt(std::string& out, uint64_t v) {
  std::string digits;
  // Runs at least once, so 0 gives "0", as in "1m0s".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
  out.insert(0, digits);
}

// Prepends the fraction v / 10^prec without its trailing zeros (and no
// point at all when it is zero); gives v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits come lowest first, so the zeros met before any other digit are the trailing ones.
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

}  // namespace

std::string goDurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000u) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000u) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000u) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // For 90.5 s the fraction gives ".5s" and leaves 90; 90 % 60 makes it "30.5s", and the
    // remaining 1 makes it "1m30.5s".
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace korb
