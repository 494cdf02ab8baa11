// Looking into a share link without building anything from it: its scheme
// and protocol label, whether only mihomo can run it, its server host (and
// port) and the name a vmess payload carries. These readers accept the
// schemes of both engines, never fail, and give "" (or false) for whatever
// they cannot read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/links/link_form.h"
#include "core/links/server_host.h"
#include "core/store/records.h"

namespace korb {

// One share-link scheme: its prefix as links write it (lower case), the
// protocol label it gives, and whether only the mihomo engine runs it.
struct LinkScheme {
  std::string_view prefix;
  std::string_view protocol;
  bool mihomoOnly;
};

// Every scheme either engine reads. No prefix begins another, so the order
// never decides a match.
std::span<const LinkScheme> linkSchemes();
// The scheme whose prefix the text begins with (exact, case included), or
// null.
const LinkScheme* findLinkScheme(std::string_view text);

std::string detectProtocolFromLink(std::string_view link);
bool isMihomoOnlyProtocolName(std::string_view name);

// The server host as written (brackets of an IPv6 address removed).
std::string extractServerAddrFromLink(std::string_view link);
// The server host when it is a DNS name, in the one form the engines dial
// and match (server_host.h); "" for an IP literal and for a host that is
// neither a name nor an address.
std::string extractServerDomain(std::string_view link);
// The same for a link read once (trimmed or not, as these trim).
std::string serverAddrOf(const LinkForm& form);
std::string serverDomainOf(const LinkForm& form);
// The server host through the one reader of server_host.h: none when the
// link names something that is neither a DNS name nor an IP address.
std::optional<ServerHost> serverHostOf(const LinkForm& form);

std::string extractVMessServer(std::string_view link);
std::string extractVMessName(std::string_view link);
std::string extractSSServer(std::string_view link);
std::string extractSSRServer(std::string_view link);
std::string extractUserinfoServer(std::string_view link);
std::string hostFromAddrPort(std::string_view text);

// The server host and port as the subscription probes and the store's
// country refresh read them: keyed by the node's protocol label rather than
// by the link's scheme, split at the last ":", and an IPv6 host keeps its
// brackets (callers trim them). Both parts are empty when the link yields
// none.
struct ServerAddr {
  std::string host;
  std::string port;
  bool operator==(const ServerAddr&) const = default;
};
ServerAddr extractServerAddr(const ProxyNode& node);
ServerAddr extractServerAddr(std::string_view protocol, std::string_view link);

}  // namespace korb
