// The private LAN ranges a sharing tunnel may reach, as the owner lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korb {

// The list split at blanks, tabs, line feeds, commas and semicolons; each
// entry an address with a prefix length inside 10.0.0.0/8, 172.16.0.0/12,
// 192.168.0.0/16 or fc00::/7, its host bits cleared; duplicates dropped; 1 to
// 32 ranges. Canonical texts in the order first given.
Result<std::vector<std::string>> parseSharingNetworks(std::string_view text);

}  // namespace korb
