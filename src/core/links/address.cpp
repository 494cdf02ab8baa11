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

}  // namespace korb
