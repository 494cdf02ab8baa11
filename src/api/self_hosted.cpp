// The node operations the node list shares with self-hosted servers: adding
// a node (the node list and the import of a self-hosted link), and removing
// the self-hosted account behind a node that is deleted.
#include "api/api_server.h"
#include "core/app/app.h"
#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

int32_t APIServer::addProxyNode(ProxyNode node, bool defaultIfFirst) {
  Store& store = app_.store();
  if (!defaultIfFirst) return store.AddNode(std::move(node));
  const std::string name = node.name;
  Store::AddedNode added = store.AddNodeDefaultIfFirst(std::move(node));
  if (added.madeDefault) KLOG("[API] 首个节点自动设为默认: ID=%d, Name=%s", added.id, name);
  return added.id;
}

std::pair<bool, Status> APIServer::removeSelfHostedLinkByNodeID(int32_t /*nodeId*/) {
  // No link is managed on a server until self-hosted servers can be reached;
  // the node is then an ordinary node and the node list deletes it.
  return {false, Status{}};
}

}  // namespace korb
