// Device groups may name a subscription source as their exit; at apply time
// such a source becomes runtime nodes and, for several nodes, a "leastLoad"
// node group. Nothing made here is stored: the runtime records live only in
// the lists handed to the engine and the firewall.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/app/collaborators.h"
#include "core/store/records.h"

namespace korb {

// Copies of the lists with every source that a group names expanded into
// what the engine needs: runtime nodes appended to nodes, runtime groups to
// nodeGroups, and each bound group's exit pointed at its source's target. A
// source that several groups name is expanded once. Fails, with nothing
// returned, when a group names a source that does not exist or a source
// that has no usable node.
Result<ExpandedOutbounds> expandSubscriptionSourceOutbounds(std::vector<ProxyNode> nodes,
                                                            std::vector<DeviceGroup> groups,
                                                            std::vector<NodeGroup> nodeGroups,
                                                            const std::vector<SubSource>& sources,
                                                            StoredIdFloor floor = {});

// Whether the node may carry traffic: a link, and either a passed engine
// test or, never engine-tested, an answered ping.
bool isUsableSubscriptionNode(const SubNode& node);
// The same, link aside: the test and ping part alone.
bool subscriptionNodeQualifies(const SubNode& node);

// The usable nodes of the source, each link identity once (the first in
// stored order), fastest first (connect latency, else ping latency;
// unmeasured last), then by name.
std::vector<SubNode> availableSubscriptionNodes(const SubSource& source);

// A digest of what the expansion makes of the source for the engine: its
// usable nodes' link identities (their tags follow from the source and the
// identity), and with them how the groups exit (one node, or a balancer
// over several). Names, countries, latencies and the order measured
// latencies give are left out: the engine's own probes choose among a
// balancer's members, and a fresh ping reorders them at every refresh.
std::string subscriptionEngineView(const SubSource& source);

// "sub-<source ID>-<first 12 hex digits of the SHA-256 of the link's
// identity>": the same for the same server of the same source at every
// apply, whatever the provider calls it this time.
std::string subscriptionRuntimeNodeTag(int32_t sourceId, std::string_view link);

// What the engine reads of a link, and so what tells one node from another:
// the trimmed link without what only labels it (the "#" name, a vmess
// payload's "ps", an ssr link's "remarks" and "group"). Providers that
// carry the traffic left or the expiry date in their node names rename
// every node at every refresh; the engine must not restart for that.
std::string subscriptionLinkIdentity(std::string_view link);

}  // namespace korb
