// Subscription addresses: which can be refreshed on a schedule, and how one
// is named where people and logs can see it. A subscription's query and
// user information usually carry the owner's access token, so errors and
// log lines name the address without them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korb {

// After trimming: an http or https URL (any letter case) with a host.
bool isRefreshableSubscriptionURL(std::string_view url);

// The most bytes of an address any text shows. A refusal quotes the
// address escaped (up to five bytes for one in an answer's JSON), and must
// stay a short answer however long the address is: 160 bytes hold the
// scheme, host and path of any real subscription.
inline constexpr size_t kShownURLBytes = 160;

// The URL without user information, query and fragment: "scheme://host/path",
// cut after kShownURLBytes (on a character's boundary, marked by "…").
std::string redactSubscriptionURL(std::string_view url);

// text with every occurrence of url replaced by its redacted form, and any
// remaining copy of its query or user information removed.
std::string hideSubscriptionSecrets(std::string text, std::string_view url);

}  // namespace korb
