// The filters of "/api/capture" as the query gives them.
#pragma once

#include "api/web_request.h"
#include "core/system/connection_rows.h"

namespace korb {

// First value of each query key; a limit that is missing, not a decimal
// integer, or not positive is the default.
CaptureFilters parseCaptureFilters(const WebRequest& req);

}  // namespace korb
