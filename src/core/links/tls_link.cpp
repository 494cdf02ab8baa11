#include "core/links/tls_link.h"

#include <algorithm>

#include "base/strings.h"
#include "core/links/address.h"
#include "core/links/link_helpers.h"
#include "core/links/link_url.h"
#include "core/links/share_links.h"

namespace korb {

namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Result<std::string> normalizePin(std::string_view raw) {
  std::string pin;
  pin.reserve(raw.size());
  for (char c : raw) {
    if (c != ':') pin += c;
  }
  pin = asciiLower(pin);
  if (pin.size() != 64) return fail(Error("invalid certificate SHA-256 fingerprint"));
  for (char c : pin) {
    if (!isLowerHexDigit(c)) return fail(Error("invalid certificate SHA-256 fingerprint"));
  }
  return pin;
}

// The link with its user part (everything before the last "@" ahead of the
// query and the name) as a plain "u": the credential readers take any bytes
// there but control characters, a literal "%" among them, and the pin lives
// in the query, so only the rest of the link is held to the URL syntax.
Result<std::string> withPlainUserPart(std::string_view link) {
  const size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::string(link);
  const size_t start = sep + 3;
  const size_t end = std::min(link.find_first_of("?#", start), link.size());
  const size_t at = link.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(link);
  for (unsigned char c : link.substr(start, at)) {
    if (c < 0x20 || c == 0x7f) return fail(Error("invalid control character in URL"));
  }
  std::string out;
  out.reserve(link.size() - at + start + 1);
  out.append(link.substr(0, start)).append("u").append(link.substr(start + at));
  return out;
}

// A hysteria2 link that names ports to hop between, with the first of them
// as its port: the pin lives in the query, and the URL syntax knows one
// port only.
std::string withOnePort(std::string link) {
  if (!link.starts_with("hysteria2://") && !link.starts_with("hy2://")) return link;
  const size_t start = link.find("://") + 3;
  const size_t end = std::min(link.find_first_of("/?#", start), link.size());
  const size_t colon = link.rfind(':', end);
  if (colon == std::string::npos || colon < start || link.find(']', colon) < end) return link;
  if (auto hops = readPortHops(std::string_view(link).substr(colon + 1, end - colon - 1))) {
    link.replace(colon + 1, end - colon - 1, std::to_string(hops->first));
  }
  return link;
}

}  // namespace

Result<std::string> certificatePinFromLink(std::string_view link) { return certificatePinOf(readLinkForm(link)); }

Result<std::string> certificatePinOf(const LinkForm& form) {
  const std::string_view link = form.link;
  std::string raw;
  if (form.vmess) {
    const Result<nlohmann::json>& payload = *form.vmess;
    if (!payload) return fail(payload.error());
    for (const char* key : {"pinSHA256", "pcs"}) {
      auto it = payload->find(key);
      if (it != payload->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        raw = it->get<std::string>();
        break;
      }
    }
  } else {
    auto plain = withPlainUserPart(link);
    if (!plain) return fail(plain.error());
    auto u = parseURL(withOnePort(std::move(*plain)));
    if (!u) return fail(u.error());
    const QueryValues q(u->rawQuery);
    raw = q.get("pinSHA256");
    if (raw.empty()) raw = q.get("pcs");
  }
  if (raw.empty()) return std::string();
  return normalizePin(raw);
}

std::vector<std::string> normalizedALPNList(const QueryValues& query) {
  const std::string first = query.get("alpn");
  const std::string_view whole = trimSpace(first);
  std::vector<std::string> out;
  if (whole.empty() || equalFoldASCII(whole, "default")) return out;
  for (std::string_view item : splitCSV(whole)) {
    if (!equalFoldASCII(item, "default")) out.emplace_back(item);
  }
  return out;
}

}  // namespace korb
