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

}  // namespace korb
