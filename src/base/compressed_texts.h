// Texts kept in memory deflated, in the order they came, up to a budget. A
// document that names its entries before it holds them (an engine's
// configuration) keeps the entries this way between finding which there
// are and writing them, instead of building them twice: entries of one
// kind repeat most of their text, so a list of thousands takes a small
// part of its size.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korb {

class CompressedTexts {
 public:
  // budget: the most deflated bytes kept; a text that comes after it is
  // reached is refused, and so is every later one.
  explicit CompressedTexts(size_t budget);
  ~CompressedTexts();
  CompressedTexts(const CompressedTexts&) = delete;
  CompressedTexts& operator=(const CompressedTexts&) = delete;

  // Keeps the text; false when it is not kept (the budget is reached, or
  // the compressor failed).
  bool add(std::string_view text);
  // Ends the adding; the compressor's memory goes.
  void finish();
  size_t count() const { return count_; }
  size_t compressedSize() const { return size_; }

  // The kept texts in order, once finish was called.
  class Reader {
   public:
    explicit Reader(const CompressedTexts& texts);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // The next text into out; false after the last one (or when the data
    // cannot be read back, which cannot happen to what add kept).
    bool next(std::string& out);

   private:
    bool read(char* to, size_t n);
    struct State;
    const CompressedTexts& texts_;
    std::unique_ptr<State> state_;
    size_t chunk_ = 0;
    size_t left_ = 0;
  };

 private:
  struct Deflater;
  bool deflateSome(std::string_view data, bool end);

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  void drop();

  size_t budget_;
  size_t count_ = 0;
  size_t size_ = 0;
  bool full_ = false;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Chunk> chunks_;  // deflated bytes, in pieces that never move
};

}  // namespace korb
