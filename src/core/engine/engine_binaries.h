// Where each engine's executable lies on a router: the one list of it that
// the registry, the installers, the adapters and the Config defaults share.
// The first place of each list is where the engine's package puts it and the
// default bin_path.
#pragma once

#include <array>
#include <string_view>

namespace korb {

inline constexpr std::array<std::string_view, 2> kXrayBinPaths = {"/usr/bin/xray", "/usr/sbin/xray"};
inline constexpr std::string_view kXrayDefaultBinPath = kXrayBinPaths[0];

inline constexpr std::array<std::string_view, 3> kMihomoBinPaths = {"/usr/bin/mihomo", "/usr/bin/clash-meta",
                                                                    "/usr/sbin/mihomo"};
inline constexpr std::string_view kMihomoDefaultBinPath = kMihomoBinPaths[0];
// Where some feeds' clash-meta package puts it: an install looks here too,
// the registry's search for an installed engine does not.
inline constexpr std::array<std::string_view, 1> kMihomoPackageOnlyPaths = {"/usr/sbin/clash-meta"};

}  // namespace korb
