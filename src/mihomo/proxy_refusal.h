// The proxy mihomo names when it refuses a file. It makes the proxies of
// the "proxies" list in order and refuses the whole file at the first it
// cannot make, with "Parse config error: proxy <N>: <cause>" (config.go,
// parseProxies: N counts the list from 0). The list holds the node entries
// alone, so N finds the node through the order the file was written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/left_out_nodes.h"

namespace korb::mihomo {

// The place (from entryNodes, the places of the file's entries in order)
// of the node whose proxy the output names, with the engine's cause; none
// when the output names no proxy of the file.
std::optional<EngineRefusal> refusedMihomoProxy(std::string_view output, const std::vector<uint32_t>& entryNodes);

}  // namespace korb::mihomo
