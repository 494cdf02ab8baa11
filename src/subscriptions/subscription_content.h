// What a subscription delivers, read into subscription nodes: a JSON node
// list, a base64 list of share links, or share links one per line; and the
// small rules shared by everything that adds or refreshes a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// 0 (daily from 00:00) or 15 to 10080 minutes.
Status validateSubscriptionRefreshInterval(int64_t minutes);

// The most nodes one source keeps. Each node costs its record in data.json
// and in every answer that lists the source, and a ping when it is
// refreshed; real providers serve a few hundred.
inline constexpr size_t kMaxSubscriptionNodes = 10000;
// The most bytes of names and links one source keeps (and of the links a
// JSON node list joins): 10,000 nodes of long links fit. A body of any
// shape under the 16 MiB download cap then costs at most about twice its
// size while it is read and the source is saved.
inline constexpr size_t kMaxSubscriptionBytes = size_t{8} << 20;

// The nodes the text holds, in order, with only name, protocol and link
// filled. Lines it does not understand are skipped, and an empty list means
// nothing usable was found. Fails only for more than kMaxSubscriptionNodes
// nodes, with a text naming the count and the bound, or for more than
// kMaxSubscriptionBytes of them.
Result<std::vector<SubNode>> parseSubscriptionContent(std::string_view text);
// The same for a body handed over: it is freed (left empty) as soon as what
// is read from it no longer needs it.
Result<std::vector<SubNode>> parseSubscriptionContent(std::string&& body);

}  // namespace korb
