// Looking into a share link without building anything from it: its protocol
// label, whether only mihomo can run it, its server host and the name a vmess
// payload carries. These readers accept the schemes of both engines, never
// fail, and give "" (or false) for whatever they cannot read.
#pragma once

#include <string>
#include <string_view>

namespace korb {

std::string detectProtocolFromLink(std::string_view link);
bool isMihomoOnlyProtocolName(std::string_view name);

std::string extractServerAddrFromLink(std::string_view link);
// The server host in lower case when it is a name; "" for an IP literal or a
// host without letters.
std::string extractServerDomain(std::string_view link);

std::string extractVMessServer(std::string_view link);
std::string extractVMessName(std::string_view link);
std::string extractSSServer(std::string_view link);
std::string extractSSRServer(std::string_view link);
std::string extractUserinfoServer(std::string_view link);
std::string hostFromAddrPort(std::string_view text);

}  // namespace korb
