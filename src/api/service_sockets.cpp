#include "api/service_sockets.h"

namespace korb {

std::optional<ConnectionEnds> connectionEndsOf(int) { return std::nullopt; }

bool madeByServiceChild(const ConnectionEnds&) { return false; }

}  // namespace korb
