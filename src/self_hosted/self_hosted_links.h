// Share links of the accounts on a self-hosted server, written in the forms
// the engines' link readers take: the web page shows them (and their QR
// codes) and the proxy node made from an account carries one. They are
// rebuilt from the records whenever they are needed, never stored as the
// truth.
#pragma once

#include <string>

#include "core/store/records.h"

namespace korb {

// The link of the account, or empty when it has none (an account the page
// marks share_unavailable, a WireGuard account without its client key, a TLS
// account without a TLS name or, self-signed, without the pin, a socks
// account whose user name holds ":"). Socks credentials that would need an
// escape are written in base64, the form the engines' readers decode.
std::string buildSelfHostedLink(const SelfHostedServer& s, const SelfHostedLink& l);

// The enabled user node an account makes, carrying its share link.
ProxyNode selfHostedLinkNode(const SelfHostedServer& s, const SelfHostedLink& l, std::string shareLink);

// The REALITY link of a "vless" account, with the server values as given.
std::string buildSelfHostedVLESSLink(const SelfHostedServer& s, const SelfHostedLink& l);

}  // namespace korb
