#include "network_sharing/sharing_networks.h"

#include <algorithm>
#include <optional>

#include "base/ip_addr.h"
#include "base/strings.h"

namespace korb {

namespace {

struct Prefix {
  IPAddr addr;
  int bits = 0;  // counted within the family: 0..32 for IPv4, 0..128 for IPv6
};

int familyBits(const IPAddr& a) { return a.v4 ? 32 : 128; }

std::optional<int> prefixLength(std::string_view text, int maxBits) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (!isASCIIDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > maxBits) return std::nullopt;
  return n;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIPAddr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto bits = prefixLength(text.substr(slash + 1), familyBits(*addr));
  if (!bits) return std::nullopt;
  return Prefix{*addr, *bits};
}

// The address with every bit after the prefix cleared.
IPAddr masked(const IPAddr& a, int bits) {
  IPAddr out = a;
  const int total = bits + (a.v4 ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(total - i * 8, 0, 8);
    out.bytes[i] = static_cast<uint8_t>(out.bytes[i] & (0xff00 >> keep));
  }
  return out;
}

bool contains(const Prefix& parent, const Prefix& p) {
  return parent.addr.v4 == p.addr.v4 && parent.bits <= p.bits && masked(p.addr, parent.bits) == parent.addr;
}

const std::vector<Prefix>& privateParents() {
  static const std::vector<Prefix> parents = [] {
    std::vector<Prefix> out;
    for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"})
      out.push_back(*parsePrefix(text));
    return out;
  }();
  return parents;
}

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
    auto p = parsePrefix(entry);
    if (!p) return fail("局域网网段必须是私有 CIDR，例如 192.168.8.0/24");
    p->addr = masked(p->addr, p->bits);
    const auto& parents = privateParents();
    if (std::none_of(parents.begin(), parents.end(), [&](const Prefix& parent) { return contains(parent, *p); })) {
      return fail("仅允许明确的私有局域网网段");
    }
    std::string canonical = ipAddrText(p->addr, false) + "/" + std::to_string(p->bits);
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  if (out.empty() || out.size() > 32) return fail("请填写 1–32 个私有局域网网段");
  return out;
}

}  // namespace korb
