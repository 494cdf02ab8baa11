/*
 * Turns count text into a positive int, clamping in 64 bits before the cast: 5000 log lines become
 * 1000, and 3000000000 samples become 2147483647 instead of wrapping.
 */
#include "api/query_counts.h"

#include <cstdint>
#include <limits>

#include "core/links/link_helpers.h"

namespace korb {

int logLinesWanted(std::string_view n) {
  auto v = parseDecimalInt64(n);
  if (!v || *v < 1) return kDefaultLogLines;
  return *v > kMaxLogLines ? kMaxLogLines : static_cast<int>(*v);
}

int historySamplesWanted(std::string_view n) {
  auto v = parseDecimalInt64(n);
  if (!v || *v < 1) return kDefaultHistorySamples;
  constexpr int64_t kMax = std::numeric_limits<int>::max();
  return *v > kMax ? static_cast<int>(kMax) : static_cast<int>(*v);
}

}  // namespace korb
