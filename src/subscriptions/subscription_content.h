// What a subscription delivers, read into subscription nodes: a JSON node
// list, a base64 list of share links, or share links one per line; and the
// small rules shared by everything that adds or refreshes a source.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// 0 (daily from 00:00) or 15 to 10080 minutes.
Status validateSubscriptionRefreshInterval(int64_t minutes);

// The nodes the text holds, in order, with only name, protocol and link
// filled. Never fails: lines it does not understand are skipped, and an
// empty list means nothing usable was found.
std::vector<SubNode> parseSubscriptionContent(std::string_view text);

}  // namespace korb
