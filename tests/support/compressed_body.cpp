/*
 * Compresses text in memory with a single zlib stream. Input goes in through add, whose last call
 * must be flagged so the stream gets finished, and take then moves the gathered output out, so it
 * comes once, at the end.
 */
#include "support/compressed_body.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace korb::testing {

namespace {

// Feeds pieces to one deflate stream; windowBits picks the wrapper.
class Deflater {
 public:
  explicit Deflater(int windowBits) {
    if (deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void add(std::string_view piece, bool last) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    char buf[1 << 16];
    int rc;
    // A full output buffer may mean more is pending, so deflate runs again. On the last piece it
    // runs until Z_STREAM_END, or the end of the stream would be missing.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out_.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  std::string take() { return std::move(out_); }

 private:
  z_stream zs_{};
  std::string out_;
};

}  // namespace

std::string compressBody(std::string_view text, BodyEncoding encoding) {
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer.
  Deflater d(encoding == BodyEncoding::Gzip ? 15 + 16 : 15);
  d.add(text, true);
  return d.take();
}

std::string gzipOfZeros(int64_t bytes) {
  Deflater d(15 + 16);
  const std::string zeros(1 << 20, '\0');
  for (int64_t left = bytes; left > 0;) {
    const auto piece = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    left -= static_cast<int64_t>(piece);
    d.add(std::string_view(zeros).substr(0, piece), left == 0);
  }
  return d.take();
}

}  // namespace korb::testing
