// The sharing worker's stand-in (tests/engines/korb-share-standin, which
// says what it does and where it records its runs) where the service looks
// for the worker.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "network_sharing/sharing_worker.h"
#include "support/test_support.h"

namespace korb::testing {

// A link to the stand-in at kKorbSharePath under root; false when it could
// not be made.
inline bool installShareStandIn(const TempRoot& root) {
  std::error_code ec;
  std::filesystem::create_directories(root.at("/usr/bin"), ec);
  if (ec) return false;
  std::filesystem::create_symlink(std::string(TANDU_SOURCE_DIR) + "/tests/engines/korb-share-standin",
                                  root.at(kKorbSharePath), ec);
  return !ec;
}

}  // namespace korb::testing
