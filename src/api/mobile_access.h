// Mobile access: a login of its own for the owner's phone. The settings live
// in the store (MobileAccess); the sessions in MobileTokenStore.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

class Store;

inline constexpr const char* kMobileTokenCookie = "tp_token";

// The SHA-256 of the password as 64 lower-case hex digits.
std::string hashPassword(std::string_view password);

// Comparison that takes the same time wherever the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Replaces MobileAccess and writes data.json in one store update. change
// may refuse (its error comes back and nothing changes). When the write
// fails the error carries NotSaved and the previous record is back, so the
// answer and the running service agree.
Result<MobileAccess> changeMobileAccess(Store& store, const std::function<Status(MobileAccess&)>& change);

}  // namespace korb
