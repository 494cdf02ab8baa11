// What a writer that hands its text out in pieces (a document sink, a text
// writer's drain) gave: the whole text, how many pieces, the largest one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace korb::testing {

struct CollectedPieces {
  std::string text;
  size_t pieces = 0;
  size_t largest = 0;

  // Appends every piece here; it must not outlive this.
  auto sink() {
    return [this](std::string_view piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      text.append(piece);
    };
  }
};

}  // namespace korb::testing
