#include "xray/xray_node_outbounds.h"

#include "base/strf.h"
#include "base/strings.h"
#include "core/engine/socket_marks.h"
#include "core/links/link_form.h"
#include "core/links/link_inspect.h"
#include "core/policy/chain_proxy.h"
#include "core/system/logger.h"
#include "xray/xray_outbound_check.h"
#include "xray/xray_outbounds.h"

namespace korb {

namespace {

using nlohmann::json;

// The firewall lets packets with this mark pass instead of sending them back
// into the engine.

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

// Whether the link's certificate pin went into the outbound.
bool pinned(const json& ob) {
  auto stream = ob.find("streamSettings");
  if (stream == ob.end() || !stream->is_object()) return false;
  auto tls = stream->find("tlsSettings");
  return tls != stream->end() && tls->is_object() && tls->contains("pinnedPeerCertSha256");
}

// The nodes whose link asks for the certificate check to be skipped, named
// on one line; a subscription may bring thousands.
class UncheckedNodes {
 public:
  void add(const ProxyNode& node) {
    if (count_++ < kNamed) names_ += strf("%s%s (%s)", names_.empty() ? "" : "、", node.name, node.outboundTag);
  }
  void log() const {
    if (count_ == 0) return;
    KLOG("[Xray] %d 个节点的链接要求跳过证书验证，Xray 已不支持，仍验证服务器证书: %s%s", static_cast<int64_t>(count_),
         names_, count_ > kNamed ? " 等" : "");
  }

 private:
  static constexpr size_t kNamed = 10;
  size_t count_ = 0;
  std::string names_;
};

std::string outboundText(const json& ob) {
  jsonf::TextWriter w;
  w.value(ob);
  return w.take();
}

}  // namespace

XrayNodeOutboundList::XrayNodeOutboundList(const std::vector<ProxyNode>& nodes, const NodePlaces& used,
                                           size_t heldBudget, const LeftOutNodes* leftOut)
    : nodes_(nodes),
      ordered_(orderedPlacesWithChain(nodes, used)),
      firstByID_(nodes, ordered_),
      names_(nodes, used),
      texts_(heldBudget) {
  flags_.assign(ordered_.size(), 0);
  // Every link first, so that a node whose hop comes later (a stored cycle)
  // still knows whether the hop has an outbound.
  std::vector<bool> inOrder(nodes.size());
  UncheckedNodes unchecked;
  domains_.reserve(used.size());
  for (size_t i = 0; i < ordered_.size(); ++i) {
    const ProxyNode& node = nodes[ordered_[i]];
    inOrder[ordered_[i]] = true;
    const LinkForm form = readLinkForm(trimSpace(node.link));
    domains_.add(serverDomainOf(form));
    if (const std::string* refusal = leftOut ? leftOut->refusal(node.outboundTag) : nullptr) {
      names_.refused(node.outboundTag, *refusal);
      continue;
    }
    auto ob = usableOutbound(node, form);
    if (!ob) {
      names_.refused(node.outboundTag, ob.error().message());
      continue;
    }
    names_.written(node.outboundTag);
    flags_[i] = kRead | kKept | (pinned(*ob) ? kPinned : 0);
    // A pin is checked in the certificate's place, as the link asked.
    if (!(flags_[i] & kPinned) && linkAsksToSkipCertificateCheck(form)) unchecked.add(node);
    // Its hop's own outbound decides below whether it stays; its text is
    // the same either way.
    finish(*ob, node, hopOf(node));
    texts_.add(outboundText(*ob));
  }
  texts_.finish();
  unchecked.log();
  // A node whose ID another node repeats is not in the chain order, but its
  // server is still one of the nodes' servers.
  for (uint32_t p : used) {
    if (!inOrder[p]) domains_.add(extractServerDomain(nodes[p].link));
  }
  domains_.finish();

  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!(flags_[i] & kKept)) continue;
    const ProxyNode& node = nodes[ordered_[i]];
    // Without its hop the node would dial its server directly: the chain
    // the user set up is a condition of using it.
    if (const std::string* hop = hopOf(node); hop && !names_.has(*hop)) {
      std::string reason = strf("前置节点 %s 不可用", *hop);
      KLOG("[Xray] 节点 %s (%s) 无法使用: %s", node.name, node.outboundTag, reason);
      names_.withdrawn(node.outboundTag, std::move(reason));
      flags_[i] &= static_cast<uint8_t>(~kKept);
      continue;
    }
    ++count_;
  }
}

const std::string* XrayNodeOutboundList::hopOf(const ProxyNode& node) const {
  if (node.chainProxyId == 0) return nullptr;
  auto place = firstByID_.first(node.chainProxyId);
  if (!place || !nodes_[*place].enabled || nodes_[*place].outboundTag.empty()) return nullptr;
  return &nodes_[*place].outboundTag;
}

void XrayNodeOutboundList::write(jsonf::TextWriter& w) const {
  CompressedTexts::Reader kept(texts_);
  size_t readSoFar = 0;
  std::string text;
  for (size_t i = 0; i < ordered_.size(); ++i) {
    if (!(flags_[i] & kRead)) continue;
    // A text that will not read back (which cannot happen to a kept one)
    // leaves its outbound, and the ones after it, to be built again.
    const bool read = readSoFar++ < texts_.count() && kept.next(text);
    if (!(flags_[i] & kKept)) continue;
    if (read) {
      w.rawValue(text);
      continue;
    }
    // Past the budget: built again from the link, which reads as in the
    // first pass; the first pass logged whatever it had to say.
    const LogSilence quiet;
    const ProxyNode& node = nodes_[ordered_[i]];
    const LinkForm form = readLinkForm(trimSpace(node.link));
    auto ob = flags_[i] & kPinned ? parseLinkToOutbound(node, form) : parseLinkToOutboundUnpinned(node, form);
    if (!ob || !fitXrayOutbound(*ob, node)) continue;
    finish(*ob, node, hopOf(node));
    w.value(*ob);
  }
}

}  // namespace korb
