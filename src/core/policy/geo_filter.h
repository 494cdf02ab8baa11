// A routing policy may name a geo category ("geosite:netflix") that the
// router's geodata files lack; the engine then refuses to start and names the
// category in its output. Both engine adapters read the name from that output
// and start again without the category, for that start only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/engine/kernel.h"
#include "core/store/records.h"

namespace korb {

// Category keys in the form "geosite:private": type, ":", name in lower case.
using GeoSkipSet = std::set<std::string>;

// The missing category the engine's output names, as "geosite:<name>" or
// "geoip:<name>" in lower case; "" when it names none.
std::string extractInvalidGeoName(std::string_view log);

// The name between the first start marker and the next end marker on one
// line, trimmed of blanks, quotes and brackets; "" when there is none.
std::string extractGeoNameBetween(std::string_view text, std::string_view start, std::string_view end);

// The policy without the geo values in skip (a geo rule left with no value is
// dropped); the policy unchanged when skip is empty.
Policy filterInvalidGeoRules(const Policy& policy, const GeoSkipSet& skip);
// Every policy of the map filtered the same way.
PolicyMap filterInvalidGeoRules(const PolicyMap& policies, const GeoSkipSet& skip);

// The policies one start attempt hands the configuration builder: those
// given while nothing is skipped, filtered copies once the engine refused a
// category. The given ones must outlive the object.
class AttemptPolicies {
 public:
  AttemptPolicies(const Policy* global, const PolicyMap& policies, const GeoSkipSet& skip);
  // The pointers below may point into the object itself.
  AttemptPolicies(const AttemptPolicies&) = delete;
  AttemptPolicies& operator=(const AttemptPolicies&) = delete;

  const Policy* global() const { return global_; }  // null when none was given
  const PolicyMap& map() const { return *map_; }

 private:
  std::optional<Policy> filteredGlobal_;
  PolicyMap filteredMap_;
  const Policy* global_;
  const PolicyMap* map_;
};

}  // namespace korb
