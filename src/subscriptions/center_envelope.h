// The answer form of the center service: {"code", "message", "data"}. The
// relays hand "data" on byte for byte, so it is kept as the text received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "subscriptions/subscription_service.h"

namespace korb {

struct CenterEnvelope {
  int64_t code = 0;
  std::string message;
  // The text of the "data" member as received (pointing into the body);
  // none when the member is absent.
  std::optional<std::string_view> data;
};

// Reads body as one envelope: a JSON object (or null) whose "code" is an
// integer and "message" a text; keys match regardless of letter case, and
// of repeated keys the last counts.
Result<CenterEnvelope> readCenterEnvelope(std::string_view body);

// The payload of a successful envelope: "data" as received, "{}" when it is
// absent. A body that is no envelope gives "解析中心响应失败: %w", a failure
// code gives the envelope's message as the error text.
Result<std::string> unwrapCenterResponse(std::string_view body);

}  // namespace korb
