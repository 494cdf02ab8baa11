// Adding a node: the one way for the node list, subscriptions and
// self-hosted links, so each gets the same first-node rule.
#pragma once

#include <cstdint>

#include "core/store/records.h"

namespace korb {

class Store;

// Adds the node and gives its ID. With defaultIfFirst, a node added to a
// store without nodes becomes the default node and the exit of every device
// group that has none. Does not save.
int32_t addProxyNode(Store& store, ProxyNode node, bool defaultIfFirst);

}  // namespace korb
