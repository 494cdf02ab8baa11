// One share link read once for everything a build asks of it: the server
// address (the country lookup, the engines' DNS and routing sections), the
// certificate pin and the engine's entry. Of the schemes only vmess carries
// what is costly to read again (a base64 JSON payload); it is decoded here
// once, and the other schemes are read from the text, which the form
// points into.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

struct LinkForm {
  std::string_view link;  // as given; the text must outlive the form
  // The payload of a "vmess://" link, or why it cannot be read; none for
  // every other scheme.
  std::optional<Result<nlohmann::json>> vmess;
};

// The link as given (callers trim it first where they read it trimmed).
// What the readers take from a form: serverAddrOf and serverDomainOf
// (link_inspect.h), certificatePinOf (tls_link.h) and the engines' entry
// builders.
LinkForm readLinkForm(std::string_view link);

}  // namespace korb
