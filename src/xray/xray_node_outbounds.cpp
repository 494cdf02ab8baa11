#include "xray/xray_node_outbounds.h"

#include "base/strf.h"
#include "base/strings.h"
#include "core/links/link_form.h"
#include "core/links/link_inspect.h"
#include "core/policy/chain_proxy.h"
#include "core/system/logger.h"
#include "xray/xray_outbound_check.h"

namespace korb {

namespace {

using nlohmann::json;

// The firewall lets packets with this mark pass instead of sending them back
// into the engine.
constexpr int kBypassMark = 255;

bool muxProtocol(const json& protocol) {
  if (!protocol.is_string()) return false;
  const auto& p = protocol.get_ref<const std::string&>();
  return p == "socks" || p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks";
}

// The outbound as the file holds it: its engine tag, the chain hop, the
// socket options every node outbound needs, multiplexing.
void finish(json& ob, const ProxyNode& node, const std::string* hop) {
  ob["tag"] = xrayEngineTag(node.outboundTag);
  if (hop) ob["proxySettings"] = {{"tag", xrayEngineTag(*hop)}, {"transportLayer", true}};
  json& stream = ob["streamSettings"];
  if (!stream.is_object()) stream = json::object();
  json& sockopt = stream["sockopt"];
  if (!sockopt.is_object()) sockopt = json::object();
  sockopt["mark"] = kBypassMark;
  sockopt["domainStrategy"] = "UseIPv4";
  sockopt["tcpFastOpen"] = true;
  if (muxProtocol(ob["protocol"])) {
    ob["mux"] = {{"enabled", true}, {"concurrency", -1}, {"xudpConcurrency", 8}, {"xudpProxyUDP443", "skip"}};
  }
}

}  // namespace

XrayNodeOutboundList::XrayNodeOutboundList(const std::vector<ProxyNode>& nodes, const NodePlaces& used)
    : nodes_(nodes), ordered_(orderedPlacesWithChain(nodes, used)), names_(nodes, used) {
  kept_.assign(ordered_.size(), false);
  // Every link first, so that a node whose hop comes later (a stored cycle)
  // still knows whether the hop has an outbound.
  std::vector<bool> inOrder(nodes.size());
  for (size_t i = 0; i < ordered_.size(); ++i) {
    const ProxyNode& node = nodes[ordered_[i]];
    inOrder[ordered_[i]] = true;
    const LinkForm form = readLinkForm(trimSpace(node.link));
    domains_.add(serverDomainOf(form));
    auto ob = usableOutbound(node, form);
    if (ob) {
      names_.written(node.outboundTag);
      kept_[i] = true;
    } else {
      names_.refused(node.outboundTag, ob.error().message());
    }
  }
  // A node whose ID another node repeats is not in the chain order, but its
  // server is still one of the nodes' servers.
  for (uint32_t p : used) {
    if (!inOrder[p]) domains_.add(extractServerDomain(nodes[p].link));
  }
  domains_.finish();

  const IdIndex firstByID(nodes, ordered_);
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!kept_[i]) continue;
    const ProxyNode& node = nodes[ordered_[i]];
    if (node.chainProxyId != 0) {
      auto hopPlace = firstByID.first(node.chainProxyId);
      if (hopPlace && nodes[*hopPlace].enabled && !nodes[*hopPlace].outboundTag.empty()) {
        const std::string& hop = nodes[*hopPlace].outboundTag;
        // Without its hop the node would dial its server directly: the
        // chain the user set up is a condition of using it.
        if (!names_.has(hop)) {
          std::string reason = strf("前置节点 %s 不可用", hop);
          KLOG("[Xray] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
          names_.withdrawn(node.outboundTag, std::move(reason));
          kept_[i] = false;
          continue;
        }
      }
    }
    ++count_;
  }
}

void XrayNodeOutboundList::write(jsonf::TextWriter& w) const {
  // The first pass logged whatever the links had to say.
  const LogSilence quiet;
  const IdIndex firstByID(nodes_, ordered_);
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!kept_[i]) continue;
    const ProxyNode& node = nodes_[ordered_[i]];
    auto ob = usableOutbound(node, readLinkForm(trimSpace(node.link)));
    if (!ob) continue;  // read the same way as in the first pass, so never
    const std::string* hop = nullptr;
    if (node.chainProxyId != 0) {
      auto hopPlace = firstByID.first(node.chainProxyId);
      if (hopPlace && nodes_[*hopPlace].enabled && !nodes_[*hopPlace].outboundTag.empty()) {
        hop = &nodes_[*hopPlace].outboundTag;
      }
    }
    finish(*ob, node, hop);
    w.value(*ob);
  }
}

}  // namespace korb
