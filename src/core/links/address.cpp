/*
 * Splits host and port texts in a lenient and a plain way, and checks port-hopping lists strictly.
 * The two splitters pass the port on as text without checking it, whereas the list reader refuses
 * the whole text at its first bad item.
 */
#include "core/links/address.h"

#include "base/strings.h"
#include "core/links/link_helpers.h"

namespace korb {

HostPort splitAddressPort(std::string_view text, std::string_view defaultPort) {
  text = cutBefore(cutBefore(cutBefore(trimSpace(text), "#"), "?"), "/");
  HostPort out{"", std::string(defaultPort)};
  if (text.empty()) return out;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return out;
    out.host = std::string(text.substr(1, close - 1));
    // "[::1]:443" gives host "::1" and port "443"; anything but a colon after the bracket is
    // ignored and the default port stays.
    if (close + 1 < text.size() && text[close + 1] == ':') out.port = std::string(text.substr(close + 2));
    return out;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    out.host = std::string(text);
    return out;
  }
  out.host = std::string(text.substr(0, colon));
  out.port = std::string(text.substr(colon + 1));
  return out;
}

std::optional<HostPort> splitAtLastColon(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<PortHops> readPortHops(std::string_view text) {
  constexpr size_t kMaxItems = 28;
  const auto port = [](std::string_view p) -> std::optional<int64_t> {
    // Five digits at most keep n far from overflow before the range check, and refusing a leading
    // zero also rules out port 0.
    if (p.empty() || p.size() > 5 || p[0] == '0') return std::nullopt;
    int64_t n = 0;
    for (char c : p) {
      if (!isASCIIDigit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 65535) return std::nullopt;
    return n;
  };
  PortHops out;
  size_t items = 0;
  bool several = false;
  for (std::string_view item : splitOn(text, ',')) {
    if (++items > kMaxItems) return std::nullopt;
    const size_t dash = item.find('-');
    auto first = port(item.substr(0, dash));
    if (!first) return std::nullopt;
    if (dash != std::string_view::npos) {
      auto last = port(item.substr(dash + 1));
      if (!last || *last < *first) return std::nullopt;
      // A range such as "443-443" names a single port, so alone it yields nothing; a second item
      // makes the text a list even when it repeats the first.
      several = several || *last > *first;
    }
    if (items == 1) out.first = *first;
    if (items > 1) {
      several = true;
      out.text += ',';
    }
    out.text.append(item);
  }
  if (!several) return std::nullopt;
  return out;
}

}  // namespace korb
