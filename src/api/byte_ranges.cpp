/*
 * Turns a Range header into start and length pairs and answers from a file held in memory. The
 * parser's result has three meanings for the serving step: nothing becomes a 416, an empty list a
 * plain 200, and a filled list a 206 unless its lengths add up to more than the file. Ranges are
 * clipped to the file while parsing, so serving cuts the data without checking bounds again.
 */
#include "api/byte_ranges.h"

#include "base/random.h"
#include "base/strf.h"
#include "base/strings.h"

namespace korb {

namespace {

// A sign is refused before parsing, so a suffix like "--5" cannot yield a negative count and a
// start past the end.
std::optional<int64_t> number(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  return parseDecimalInt(text);
}

// The header names the last byte inclusively: start 0 and length 100 of 200 bytes give "bytes
// 0-99/200".
std::string contentRange(const ByteRange& r, int64_t size) {
  return strf("bytes %d-%d/%d", r.start, r.start + r.length - 1, size);
}

std::string boundary() {
  uint8_t raw[12] = {};
  if (!randomBytes(raw, sizeof(raw))) return "korb-ranges-boundary";
  return hexText(raw, sizeof(raw));
}

}  // namespace

std::optional<std::vector<ByteRange>> parseByteRanges(std::string_view header, int64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  bool noOverlap = false;
  for (std::string_view item : splitOn(header.substr(kPrefix.size()), ',')) {
    item = trimASCIISpace(item);
    if (item.empty()) continue;
    auto dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = trimASCIISpace(item.substr(0, dash));
    std::string_view last = trimASCIISpace(item.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The final n bytes.
      auto n = number(last);
      if (!n) return std::nullopt;
      // A suffix longer than the file means all of it: "-500" over 200 bytes gives start 0 and
      // length 200.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
    } else {
      auto from = number(first);
      if (!from) return std::nullopt;
      // A range that starts past the end is dropped, not refused: over 200 bytes "0-9,500-" keeps
      // the first ten bytes, while "500-" alone leaves nothing and fails below.
      if (*from >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *from;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto to = number(last);
        if (!to || r.start > *to) return std::nullopt;
        // The end is clipped to the last byte: "150-999" over 200 bytes gives 199 - 150 + 1 = 50.
        r.length = std::min(*to, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return std::nullopt;
  return out;
}

void serveStaticFile(const WebRequest& req, WebResponse& res, std::string_view data, std::string_view contentType) {
  const auto size = static_cast<int64_t>(data.size());
  res.setHeader("Accept-Ranges", "bytes");
  auto ranges = parseByteRanges(req.header("Range"), size);
  if (!ranges) {
    res.status = 416;
    res.setHeader("Content-Range", strf("bytes */%d", size));
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setContent("invalid range\n", "text/plain; charset=utf-8");
    return;
  }
  // Overlaps count twice: "0-,0-" over 200 bytes sums to 400 and gets a plain 200.
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // Ranges that ask for more than the whole file get the whole file.
  if (ranges->empty() || sum > size) {
    res.status = 200;
    res.setStaticContent(data, contentType);
    return;
  }
  res.status = 206;
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    res.setHeader("Content-Range", contentRange(r, size));
    res.setStaticContent(data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)), contentType);
    return;
  }
  const std::string mark = boundary();
  std::string body;
  for (const auto& r : *ranges) {
    body += strf("\r\n--%s\r\nContent-Type: %s\r\nContent-Range: %s\r\n\r\n", mark, contentType, contentRange(r, size));
    body.append(data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length)));
  }
  body += strf("\r\n--%s--\r\n", mark);
  res.setContent(std::move(body), "multipart/byteranges; boundary=" + mark);
}

}  // namespace korb
