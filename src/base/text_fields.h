// Reading the kernel's and OpenWrt's text tables (/proc/meminfo,
// /proc/net/arp, /tmp/dhcp.leases): lines and white-space separated fields.
#pragma once

#include <string_view>
#include <vector>

namespace korb {

// The white-space separated words of a line; runs of blanks (and a trailing
// "\r") never make empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

// Calls f with each line of text (split on "\n", without it) until f gives
// false; a text that ends in "\n" gives a last, empty line.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!f(text.substr(start, end - start))) return;
    if (end == text.size()) break;
    start = end + 1;
  }
}

}  // namespace korb
