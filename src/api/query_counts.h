// How many entries the polling pages may ask for through the query key "n":
// a value that is missing, not a whole number or out of range falls back to
// the page's usual amount, so a hand-typed URL never yields an error.
#pragma once

#include <string_view>

namespace korb {

inline constexpr int kDefaultLogLines = 100;
inline constexpr int kMaxLogLines = 1000;
inline constexpr int kDefaultHistorySamples = 60;

// Log lines for "/api/logs": 100 for an empty, unreadable or non-positive
// value, at most 1000.
int logLinesWanted(std::string_view n);

// Samples for "/api/traffic/history": 60 for an empty, unreadable or
// non-positive value; a value beyond what the history keeps means all.
int historySamplesWanted(std::string_view n);

}  // namespace korb
