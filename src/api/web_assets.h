// The two scripts the pages load from the service: the QR-code library and
// the group-order script, both compiled in and served as in-memory files.
#pragma once

#include "api/route_table.h"

namespace korb {

inline constexpr const char* kWebAssetPrefix = "/luci-static/resources/razizizeru/";

// Adds the routes of both scripts (GET and HEAD; other methods 405 with
// "Allow"), with HEAD and byte ranges.
void registerWebAssets(RouteTable& routes);

}  // namespace korb
