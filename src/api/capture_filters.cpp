/*
 * Turns the capture query into filters; a limit such as "0" or "abc" leaves the default standing.
 */
#include "api/capture_filters.h"

#include "base/strings.h"

namespace korb {

CaptureFilters parseCaptureFilters(const WebRequest& req) {
  CaptureFilters f;
  f.src = req.param("src");
  f.proto = asciiLower(req.param("proto"));
  f.dport = req.param("dport");
  if (auto n = parseDecimalInt(req.param("limit")); n && *n > 0) f.limit = *n;
  return f;
}

}  // namespace korb
