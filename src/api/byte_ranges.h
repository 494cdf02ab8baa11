// A compiled-in file served as a static file server serves one: HEAD,
// "Accept-Ranges", and Range requests answered with 206 (one range, or
// several as multipart/byteranges) or 416.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/web_request.h"

namespace korb {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The ranges of a Range header over a body of size bytes; an empty list for
// an empty header. Nothing when the header is malformed or no range
// overlaps the body.
std::optional<std::vector<ByteRange>> parseByteRanges(std::string_view header, int64_t size);

// Answers with data (which outlives every answer) under contentType.
void serveStaticFile(const WebRequest& req, WebResponse& res, std::string_view data, std::string_view contentType);

}  // namespace korb
