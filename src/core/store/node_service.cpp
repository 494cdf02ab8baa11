#include "core/store/node_service.h"

#include "core/store/store.h"
#include "core/system/logger.h"

namespace korb {

int32_t addProxyNode(Store& store, ProxyNode node, bool defaultIfFirst) {
  if (!defaultIfFirst) return store.AddNode(std::move(node));
  const std::string name = node.name;
  Store::AddedNode added = store.AddNodeDefaultIfFirst(std::move(node));
  if (added.madeDefault) KLOG("[API] 首个节点自动设为默认: ID=%d, Name=%s", added.id, name);
  return added.id;
}

}  // namespace korb
