// Files of src/api/assets compiled into the service (the generated source
// comes from cmake/embed_files.cmake; a build without one of them stops).
#pragma once

#include <string_view>

namespace korb {

// The bytes of the asset of that file name; empty when there is none.
std::string_view embeddedAsset(std::string_view fileName);

}  // namespace korb
