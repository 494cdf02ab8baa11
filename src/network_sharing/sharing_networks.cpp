/*
 * Turns the owner's free text into a checked list of network ranges. Each entry is parsed, masked,
 * tested against the private parents and written in canonical form, and the first bad entry fails
 * the whole list.
 */
#include "network_sharing/sharing_networks.h"

#include <algorithm>
#include <optional>

#include "base/ip_addr.h"
#include "base/strings.h"

namespace korb {

namespace {

bool contains(const IPPrefix& parent, const IPPrefix& p) {
  return parent.addr.v4 == p.addr.v4 && parent.bits <= p.bits && IPPrefix{p.addr, parent.bits}.masked() == parent.addr;
}

const std::vector<IPPrefix>& privateParents() {
  static const std::vector<IPPrefix> parents = [] {
    std::vector<IPPrefix> out;
    for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"})
      out.push_back(*parseIPPrefix(text));
    return out;
  }();
  return parents;
}

// The views point into text, which must outlive them. The end of the text acts as a final
// separator, and runs of separators yield nothing.
std::vector<std::string_view> entries(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool sep = i == text.size() || std::string_view(" \t\n,;").find(text[i]) != std::string_view::npos;
    if (!sep) continue;
    if (i > start) out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> parseSharingNetworks(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view entry : entries(text)) {
    auto p = parseIPPrefix(entry);
    if (!p) return fail("局域网网段必须是私有 CIDR，例如 192.168.8.0/24");
    p->addr = p->masked();
    const auto& parents = privateParents();
    if (std::none_of(parents.begin(), parents.end(), [&](const IPPrefix& parent) { return contains(parent, *p); })) {
      return fail("仅允许明确的私有局域网网段");
    }
    std::string canonical = ipAddrText(p->addr, false) + "/" + std::to_string(p->bits);
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  // Counted after duplicates are dropped; text holding only separators fails here.
  if (out.empty() || out.size() > 32) return fail("请填写 1–32 个私有局域网网段");
  return out;
}

}  // namespace korb
