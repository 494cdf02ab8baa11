/*
 * Packs the names into one block of text and sorts only their offset and length pairs, so the text
 * stays in the order of adding. The binary search in contains relies on that sorting, so finish
 * must follow the last add.
 */
#include "core/policy/server_domains.h"

#include <algorithm>

namespace korb {

ServerDomains::ServerDomains(const std::vector<std::string>& names) {
  for (const auto& n : names) add(n);
  finish();
}

ServerDomains::ServerDomains(std::initializer_list<std::string_view> names) {
  for (auto n : names) add(n);
  finish();
}

void ServerDomains::add(std::string_view name) {
  if (name.empty()) return;
  spans_.emplace_back(static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size()));
  text_.append(name);
}

void ServerDomains::finish() {
  auto view = [&](const std::pair<uint32_t, uint32_t>& s) { return std::string_view(text_).substr(s.first, s.second); };
  std::sort(spans_.begin(), spans_.end(), [&](const auto& a, const auto& b) { return view(a) < view(b); });
  // Repeats lose their span but not their text: adding b, a, b leaves the text "bab" with two
  // spans.
  spans_.erase(
      std::unique(spans_.begin(), spans_.end(), [&](const auto& a, const auto& b) { return view(a) == view(b); }),
      spans_.end());
  spans_.shrink_to_fit();
}

bool ServerDomains::contains(std::string_view name) const {
  size_t lo = 0, hi = size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if ((*this)[mid] < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < size() && (*this)[lo] == name;
}

}  // namespace korb
