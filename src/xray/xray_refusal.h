// The node outbound Xray names when it refuses a file. It builds the
// outbounds one after another and stops at the first it cannot build, with
// "failed to build outbound config with tag <tag> > <cause>" in its output
// (infra/conf xray.go, Config.Build); a node's outbound carries the node's
// engine tag (xray_exits.h), so the node can be found again.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/left_out_nodes.h"
#include "core/store/records.h"

namespace korb {

// The node of nodes whose outbound the output names, with the engine's
// cause; none when the output names no outbound, or one no node has (the
// fixed outbounds such as "direct").
std::optional<EngineRefusal> refusedXrayNode(std::string_view output, const std::vector<ProxyNode>& nodes);

// Whether a run of Xray that ended with exitStatus (none: a signal or a
// time-out ended it) refused its file. Xray prints "Failed to start: " and
// the cause, and ends with status 23 when it cannot load its files
// (main/run.go: a configuration error, so that a service manager does not
// restart it) and with -1 (255) when a file it loaded fails to start (a
// port taken), which says nothing against the file.
bool xrayRefusedItsFile(std::optional<int> exitStatus, std::string_view output);

}  // namespace korb
