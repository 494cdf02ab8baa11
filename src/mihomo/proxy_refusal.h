// The proxy mihomo names when it refuses a file. It makes the proxies of
// the "proxies" list in order and refuses the whole file at the first it
// cannot make, with "Parse config error: proxy <N>: <cause>" (config.go,
// parseProxies: N counts the list from 0); its check of a file ("-t")
// logs the same error without that prefix. The list holds the node entries
// alone, so N finds the node through the order the file was written in.
//
// A listener it cannot make is worded the same way (parseListeners: "proxy
// <N>: <cause>", N counting the listeners), and nothing in the text tells
// the two apart. What does is the order: every proxy is made before the
// first listener, so a file without its listeners is refused over "proxy
// <N>" only when a proxy is at fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/left_out_nodes.h"

namespace korb::mihomo {

// "proxy N: cause" as a start or a check words it: N and the cause.
struct IndexedRefusal {
  size_t index = 0;
  std::string reason;
};
std::optional<IndexedRefusal> indexedRefusal(std::string_view output);

// The place (from entryNodes, the places of the file's entries in order)
// of the node whose proxy the output names, with the engine's cause; none
// when the output names no proxy of the file.
std::optional<EngineRefusal> refusedMihomoProxy(std::string_view output, const std::vector<uint32_t>& entryNodes);

// Whether a run of mihomo that ended with exitStatus (none: a signal or a
// time-out ended it) refused its file: it logs "Parse config error: " and
// the cause at level fatal, which ends it with status 1 (main.go, after
// hub.Parse). A listener it cannot open, even its controller's, is only
// logged; the engine then never answers, which is no refusal of the file.
bool mihomoRefusedItsFile(std::optional<int> exitStatus, std::string_view output);

// The listeners of a file as this service writes it (block style, the
// top-level key "listeners"): how many, and the file without them.
size_t listenerCount(std::string_view document);
std::string withoutListeners(std::string_view document);

}  // namespace korb::mihomo
