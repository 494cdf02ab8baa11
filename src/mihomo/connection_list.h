// mihomo's own connection list as capture rows: the controller knows the
// proxy chain of every connection, so no guessing from device groups.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/system/connection_rows.h"
#include "mihomo/mihomo_service.h"
#include "tproxy/tproxy_service.h"

namespace korb {

inline constexpr const char* kCaptureControllerDefault = "127.0.0.1:10090";

// The rows of a controller answer (GET /connections); an error when the body
// is not such a document, and rows then holds a part of it at most.
Status mihomoConnectionRows(std::string_view body, const std::vector<IPv4Net>& lanNets, CaptureRows& rows);

}  // namespace korb
