// Country codes of nodes: two upper-case ASCII letters, or the empty text for
// none. A manual override wins; otherwise the code is read from the node's
// name and its server host through one ordered alias table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"

namespace korb {

struct CountryAlias {
  std::string_view alias;  // lower case
  std::string_view code;
};

// The ordered alias table; the first matching row wins every search.
const std::vector<CountryAlias>& countryAliases();

// Two ASCII letters upper-cased ("UK" becomes "GB"), else the code of the
// first alias equal to the trimmed text regardless of case, else "".
std::string normalizeCountryCode(std::string_view text);

// Whether `word` occurs in `text` delimited by anything but ASCII letters; a
// word with other bytes than letters, digits and "-" is searched as a plain
// substring.
bool containsNonLetterDelimited(std::string_view text, std::string_view word);

// The country a node's name and server host point to, or "".
std::string inferCountryCode(std::string_view name, std::string_view host);

// The country a node gets: its normalised override when that is not empty,
// else the one inferred from its name and the server host of its link.
std::string nodeCountry(std::string_view name, std::string_view link, std::string_view countryOverride);

// Sets node.country from its override, name and link (may clear it).
void refreshNodeCountry(ProxyNode& node);

}  // namespace korb
