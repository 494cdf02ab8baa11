// Points in time as data.json and the API write them: RFC 3339 with up to
// nine fractional digits (trailing zeros dropped), the offset of the zone the
// time was made or read in, "Z" at offset 0. The zero time is year 1
// ("0001-01-01T00:00:00Z"), which std::chrono's nanosecond clock cannot hold,
// hence a type of our own.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace korb {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC, only for writing it back

  bool isZero() const { return sec == kZeroUnix && nsec == 0; }
  // The instant in the local zone (the offset in force at that instant).
  static Time fromWall(WallTime t);
  static Time now(const Clock& c = systemClock()) { return fromWall(c.now()); }
  WallTime toWall() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view text);

// Local calendar fields of an instant.
struct LocalFields {
  int year, month, day, hour, minute, second, microsecond;
};
LocalFields localFields(WallTime t);

// Offset of the local zone at an instant, seconds east of UTC.
int32_t localOffsetAt(int64_t unixSeconds);

}  // namespace korb
