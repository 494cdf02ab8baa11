// Adding a node: the one way for the node list, subscriptions and
// self-hosted links, so each gets the same first-node rule.
#pragma once

#include <string>

#include "core/store/store_edit.h"

namespace korb {

// Adds the node within a store change. With defaultIfFirst, a node added to
// a store without nodes becomes the default node and the exit of every
// device group that has none.
AddedNode addProxyNode(StoreEdit& edit, ProxyNode node, bool defaultIfFirst);

// Logs a node that became the default as the store's first one; nothing for
// any other. Called once the store's lock is let go: the log writes a file.
void logFirstDefaultNode(const AddedNode& added, const std::string& name);

}  // namespace korb
