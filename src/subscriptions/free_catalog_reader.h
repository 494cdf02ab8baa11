// The catalogue payload the center seals, {"subscriptions": [{id, name,
// url}, …]}, read into entries under the catalogue's bounds. A real
// catalogue lists a few dozen subscriptions; a center that lists more is
// refused while its payload is read, before anything of it is kept, since
// whatever is accepted is cached in data.json and rewritten with every save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/store/records.h"

namespace korb {

// A real catalogue lists a few dozen subscriptions: this leaves it room to
// grow several times over, and beyond it a list is no catalogue anybody
// picks from by eye.
inline constexpr size_t kMaxFreeCatalogEntries = 200;
// The most bytes of payload: the entries above at over a kilobyte each (a
// real one takes about 150), so the cache stays a small share of data.json.
inline constexpr int64_t kMaxFreeCatalogBytes = int64_t{256} << 10;

inline constexpr const char* kFreeCatalogInvalid = "订阅目录格式无效";
Error freeCatalogTooManyEntries();
Error freeCatalogTooLarge();

// The entries in order. A missing or null list is an empty one; a list
// that is no array, an entry that is no object or has a field of the wrong
// type, and text that is no JSON object fail. More than
// kMaxFreeCatalogEntries fail at the first entry past the bound, and a
// longer text than kMaxFreeCatalogBytes fails unread.
Result<std::vector<FreeSubscription>> readFreeCatalog(std::string_view payload);

}  // namespace korb
