/*
 * Cuts a line into words in one forward pass, as views into the caller's text.
 */
#include "base/text_fields.h"

#include "base/strings.h"

namespace korb {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isASCIISpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isASCIISpace(line[i])) ++i;
    // Trailing blanks leave `start` at the end, with no word to add.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace korb
