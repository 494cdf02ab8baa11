// The center service's answers that the pages read through the service:
// the update offer for this build and the promotions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

class CenterClient;

// The update document for this build ("data" of the center's envelope when
// it carries one, else the body as received). center may be null: the
// default center is asked. Errors: the request's own, or "HTTP状态码: %d" for
// an answer outside 2xx.
Result<std::string> fetchUpdateOffer(CenterClient* center, std::string_view arch, std::string_view version,
                                     std::string_view format);

// The promotions for a locale ("zh" when empty): "data" of a successful
// envelope. Errors: the request's, the envelope's message, or
// "解析中心响应失败: …".
Result<std::string> fetchPromotions(CenterClient* center, std::string_view locale);

}  // namespace korb
