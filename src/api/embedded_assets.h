// Files of src/api/assets compiled into the service (the generated source
// comes from assets/embed.cmake).
#pragma once

#include <string_view>

namespace korb {

struct EmbeddedAsset {
  std::string_view name;
  std::string_view data;
  bool present;
};

// The asset of that file name, or null when the build did not have it.
const EmbeddedAsset* findEmbeddedAsset(std::string_view name);

}  // namespace korb
