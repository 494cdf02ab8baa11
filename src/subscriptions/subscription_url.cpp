#include "subscriptions/subscription_url.h"

#include "base/strings.h"
#include "core/links/link_url.h"

namespace korb {

namespace {

// The pieces of a URL as written, found without decoding anything, so a
// URL that does not parse is still cut where its secrets begin.
struct URLParts {
  std::string_view prefix;    // "scheme://", or "" without one
  std::string_view userinfo;  // before the last "@" of the authority, without it
  std::string_view hostPath;  // host and path
  std::string_view query;     // after "?", without it
};

URLParts splitURL(std::string_view url) {
  URLParts p;
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    p.prefix = url.substr(0, sep + 3);
    url.remove_prefix(sep + 3);
  }
  const size_t cut = url.find_first_of("?#");
  std::string_view beforeQuery = url.substr(0, cut);
  if (cut != std::string_view::npos && url[cut] == '?') p.query = cutBefore(url.substr(cut + 1), "#");
  const size_t authorityEnd = beforeQuery.find('/');
  const size_t at = beforeQuery.substr(0, authorityEnd).rfind('@');
  if (at != std::string_view::npos) {
    p.userinfo = beforeQuery.substr(0, at);
    beforeQuery.remove_prefix(at + 1);
  }
  p.hostPath = beforeQuery;
  return p;
}

void removeAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

bool isRefreshableSubscriptionURL(std::string_view url) {
  auto u = parseURL(trimSpace(url));
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

std::string redactSubscriptionURL(std::string_view url) {
  const URLParts p = splitURL(url);
  // One byte past the bound tells whether anything was cut.
  std::string shown(p.prefix.substr(0, kShownURLBytes + 1));
  shown.append(p.hostPath.substr(0, kShownURLBytes + 1 - shown.size()));
  if (shown.size() <= kShownURLBytes) return shown;
  // Back to the first byte of a character the bound cuts through; bytes
  // that are no UTF-8 are cut where the bound falls.
  auto byte = [&](size_t at) { return static_cast<unsigned char>(shown[at]); };
  size_t cut = kShownURLBytes;
  while (cut > kShownURLBytes - 3 && (byte(cut) & 0xc0) == 0x80) --cut;
  if (byte(cut) < 0xc0 && cut != kShownURLBytes) cut = kShownURLBytes;
  shown.resize(cut);
  return shown + "…";
}

std::string hideSubscriptionSecrets(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const std::string redacted = redactSubscriptionURL(url);
  removeAll(text, url, redacted);
  // A library message may quote the address in a form of its own. Pieces
  // too short to be a token are left, since removing them would garble the
  // message without hiding anything.
  const URLParts p = splitURL(url);
  for (std::string_view secret : {p.query, p.userinfo}) {
    if (secret.size() >= 4) removeAll(text, secret, "");
  }
  return text;
}

}  // namespace korb
