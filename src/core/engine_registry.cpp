/*
 * Resolves a loosely written engine name to a row of one constant table. The identifier and
 * display-name functions share that lookup and fall back to Xray when it finds nothing.
 */
#include "core/engine_registry.h"

#include <algorithm>
#include <cctype>

namespace korb {

std::span<const EngineDescriptor> engineDescriptors() {
  // Built on the first call and kept until exit, so returned spans and descriptor pointers stay
  // valid. Identifiers and aliases must be lower case here, because only the name being looked up
  // is lowered: " Clash-Meta " becomes "clash-meta" and finds the "clash" row.
  static const std::vector<EngineDescriptor> table = {
      {"clash", "Mihomo", {"clash", "mihomo", "clash-meta"}, {"/usr/bin/mihomo", "/usr/bin/clash-meta", "/usr/sbin/mihomo"}},
      {"xray", "Xray", {"xray"}, {"/usr/bin/xray", "/usr/sbin/xray"}},
  };
  return table;
}

const EngineDescriptor* lookupEngineDescriptor(std::string_view name) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
  if (name.empty()) return nullptr;
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& d : engineDescriptors()) {
    if (d.ID == key || std::find(d.Aliases.begin(), d.Aliases.end(), key) != d.Aliases.end()) return &d;
  }
  return nullptr;
}

std::string normalizeEngineID(std::string_view name) {
  const EngineDescriptor* d = lookupEngineDescriptor(name);
  return d ? d->ID : std::string("xray");
}

std::string engineDisplayName(std::string_view name) {
  const EngineDescriptor* d = lookupEngineDescriptor(name);
  return d ? d->Name : std::string("Xray");
}

}  // namespace korb
