/*
 * Passes a node to the caller's store change; without defaultIfFirst the returned flag is false,
 * so the later logging step writes nothing.
 */
#include "core/store/node_service.h"

#include "core/system/logger.h"

namespace korb {

AddedNode addProxyNode(StoreEdit& edit, ProxyNode node, bool defaultIfFirst) {
  if (!defaultIfFirst) return {edit.AddNode(std::move(node)), false};
  return edit.AddNodeDefaultIfFirst(std::move(node));
}

void logFirstDefaultNode(const AddedNode& added, const std::string& name) {
  if (added.madeDefault) KLOG("[API] 首个节点自动设为默认: ID=%d, Name=%s", added.id, name);
}

}  // namespace korb
