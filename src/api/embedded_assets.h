// Files of src/api/assets compiled into the service (the generated source
// comes from assets/embed.cmake).
#pragma once

#include <string_view>

namespace korb {

struct EmbeddedAsset {
  std::string_view name;
  std::string_view data;
};

// The asset of that file name, or null when there is none of that name.
const EmbeddedAsset* findEmbeddedAsset(std::string_view name);

}  // namespace korb
