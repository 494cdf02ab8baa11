/*
 * Converts between Time, RFC 3339 text, the wall clock and calendar fields. Seconds and
 * nanoseconds alone fix the instant: fieldsOf adds the offset before splitting off days, and
 * parseRFC3339 subtracts it once the seconds are built. Both rest on a pair of day-count functions
 * that are each other's inverse. fromWall takes its offset from the C library, so it depends on
 * the local zone of the process.
 */
#include "base/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace korb {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes negative years round down: -1 gives
  // era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 May the month index is 2 and (153 * 2 + 2) / 5 = 61, the days of
  // March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so the latter gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and gives year 399; undivided by these corrections it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Division rounding down, where C++ rounds toward zero: -1 / 86400 gives -1, not 0. Times before
// 1970 thus keep a non-negative second of the day, here 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The calendar fields of t in its own zone.
LocalFields fieldsOf(const Time& t) {
  int64_t local = t.sec + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return {static_cast<int>(y),
          static_cast<int>(m),
          static_cast<int>(d),
          static_cast<int>(secs / 3600),
          static_cast<int>((secs / 60) % 60),
          static_cast<int>(secs % 60),
          t.nsec / 1000};
}

}  // namespace

int32_t localOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  // Where time_t is too narrow for the value, the offset falls back to 0, as it does when
  // localtime_r fails.
  if (static_cast<int64_t>(t) != unixSeconds) return 0;
  struct tm tmv {};
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

Time Time::fromWall(WallTime w) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(w.time_since_epoch()).count();
  Time t;
  t.sec = floorDiv(ns, 1000000000);
  // Never negative, thanks to floorDiv: -1 ns becomes second -1 and 999999999 ns.
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  t.offset = localOffsetAt(t.sec);
  return t;
}

WallTime Time::toWall() const {
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

std::string formatRFC3339(const Time& t) {
  const LocalFields f = fieldsOf(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (t.nsec != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000", then ".005".
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] {
    return fail(Error(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s)));
  };
  // Reads exactly `len` digits and checks the bounds itself; signs and blanks are refused.
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test must come before the indexing that follows it. Twenty is the 19 characters of
  // date and time plus at least a "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se)) {
    return bad();
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes with 29 days here, and the leap-year test below settles it. Second 60 is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, without rounding.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" is 5 after one digit, and eight more steps make
    // it 500000000.
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  // The text holds local time, so the offset is taken off: 01:00:00+01:00 on 1970-01-01 gives 3600
  // - 3600 = 0.
  t.sec =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

LocalFields localFields(WallTime w) { return fieldsOf(Time::fromWall(w)); }

}  // namespace korb
