/*
 * Packs a series of texts into one raw deflate stream held in 64 KiB chunks, and reads them back
 * in order. add writes each text behind a four-byte length, and finish writes the stream's end and
 * frees the compressor. A Reader walks the chunks with its own inflater, so finish must have run
 * before it reads, and the CompressedTexts must outlive it.
 */
#include "base/compressed_texts.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace korb {

namespace {

constexpr size_t kChunk = 64 * 1024;
// The fastest level with a 16 KiB window: 128 KiB of compressor state,
// and repeated keys and values within a few entries are found. Raw
// deflate: the data never leaves the process, so no header or checksum.
constexpr int kLevel = 1;
constexpr int kWindowBits = -14;
constexpr int kMemLevel = 7;

}  // namespace

struct CompressedTexts::Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() { ok = deflateInit2(&z, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

CompressedTexts::CompressedTexts(size_t budget) : budget_(budget), deflater_(std::make_unique<Deflater>()) {
  // Without a working compressor the object starts out full, so add refuses every text.
  if (!deflater_->ok) full_ = true;
}

CompressedTexts::~CompressedTexts() = default;

void CompressedTexts::drop() {
  chunks_.clear();
  count_ = 0;
  size_ = 0;
  full_ = true;
}

bool CompressedTexts::deflateSome(std::string_view data, bool end) {
  z_stream& z = deflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  while (true) {
    if (chunks_.empty() || chunks_.back().size == kChunk) chunks_.push_back({std::make_unique<char[]>(kChunk), 0});
    Chunk& out = chunks_.back();
    z.next_out = reinterpret_cast<Bytef*>(out.bytes.get() + out.size);
    z.avail_out = static_cast<uInt>(kChunk - out.size);
    const int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
    const size_t made = kChunk - out.size - z.avail_out;
    out.size += made;
    size_ += made;
    if (rc == Z_STREAM_ERROR) return false;
    // Using up the input is not enough: a chunk filled to its last byte may mean more output is
    // waiting, so the loop goes on in a new chunk.
    if (end ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return true;
  }
}

bool CompressedTexts::add(std::string_view text) {
  // Tested before compressing, so the last text kept may pass the budget: with budget 100 and 90
  // used, a text adding 30 is kept and the next one refused.
  if (full_ || compressedSize() >= budget_) {
    full_ = true;
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(text.size());
  // Most significant byte first: a length of 300 is stored as 0, 0, 1, 44.
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (!deflateSome(std::string_view(length, 4), false) || !deflateSome(text, false)) {
    // What the stream holds is no longer whole: keep none of it.
    drop();
    return false;
  }
  ++count_;
  return true;
}

void CompressedTexts::finish() {
  if (deflater_ && deflater_->ok && count_ > 0 && !deflateSome({}, true)) drop();
  deflater_.reset();
  full_ = true;
}

struct CompressedTexts::Reader::State {
  z_stream z{};
  bool ok = false;
  State() { ok = inflateInit2(&z, kWindowBits) == Z_OK; }
  ~State() {
    if (ok) inflateEnd(&z);
  }
};

CompressedTexts::Reader::Reader(const CompressedTexts& texts)
    : texts_(texts), state_(std::make_unique<State>()), left_(texts.count()) {}

CompressedTexts::Reader::~Reader() = default;

// Unread input stays in z between calls, so a read may start in the middle of a chunk.
bool CompressedTexts::Reader::read(char* to, size_t n) {
  z_stream& z = state_->z;
  z.next_out = reinterpret_cast<Bytef*>(to);
  z.avail_out = static_cast<uInt>(n);
  while (z.avail_out > 0) {
    if (z.avail_in == 0) {
      if (chunk_ >= texts_.chunks_.size()) return false;
      const Chunk& c = texts_.chunks_[chunk_++];
      z.next_in = reinterpret_cast<Bytef*>(c.bytes.get());
      z.avail_in = static_cast<uInt>(c.size);
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return false;
    if (rc == Z_STREAM_END && z.avail_out > 0) return false;
  }
  return true;
}

bool CompressedTexts::Reader::next(std::string& out) {
  if (left_ == 0 || !state_->ok) return false;
  unsigned char length[4];
  if (!read(reinterpret_cast<char*>(length), 4)) return false;
  // The casts come before the shifts: a byte of 128 or more shifted by 24 as an int would reach
  // the sign bit.
  const size_t n = size_t{length[0]} << 24 | size_t{length[1]} << 16 | size_t{length[2]} << 8 | length[3];
  out.resize(n);
  if (n > 0 && !read(out.data(), n)) return false;
  --left_;
  return true;
}

}  // namespace korb
