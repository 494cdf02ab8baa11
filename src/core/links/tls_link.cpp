#include "core/links/tls_link.h"

#include "base/strings.h"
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
    auto u = parseURL(link);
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
