// The node outbounds of one Xray file. The file names them before it holds
// them (the DNS section lists the nodes' server names, the observatory the
// balanced outbounds), so the nodes in use are gone through twice, chain
// hops first. The first pass reads every link once, records which nodes
// get an outbound (and why the others do not) and the server names, and
// keeps the outbounds' text deflated, up to a budget; write then puts the
// kept texts into the file. An outbound past the budget (a store of many
// thousands of nodes) is built again from its link as it is written, and
// logs nothing the first pass did not.
#pragma once

#include <vector>

#include "base/compressed_texts.h"
#include "base/json_text.h"
#include "core/engine/engine_document.h"
#include "core/engine/left_out_nodes.h"
#include "core/policy/node_places.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "xray/xray_exits.h"

namespace korb {

class XrayNodeOutboundList {
 public:
  // nodes must outlive the object; used are the places of the nodes in use;
  // heldBudget bounds the deflated outbounds kept between the passes; the
  // nodes leftOut holds get no outbound.
  XrayNodeOutboundList(const std::vector<ProxyNode>& nodes, const NodePlaces& used,
                       size_t heldBudget = kHeldEntriesBudget, const LeftOutNodes* leftOut = nullptr);

  const XrayNodeOutbounds& outbounds() const { return names_; }
  // The distinct server names of every node in use.
  const ServerDomains& serverDomains() const { return domains_; }
  // No node has an outbound in the file.
  bool empty() const { return count_ == 0; }
  // How many nodes have an outbound in the file.
  size_t size() const { return count_; }
  // Appends the outbounds to the open outbound list, chain hops first.
  void write(jsonf::TextWriter& w) const;

 private:
  // read: the link gave an outbound; kept: it is in the file; pinned: the
  // link's pin went into it.
  enum Flag : uint8_t { kRead = 1, kKept = 2, kPinned = 4 };
  // The tag of the node's enabled chain hop, when it has one.
  const std::string* hopOf(const ProxyNode& node) const;

  const std::vector<ProxyNode>& nodes_;
  NodePlaces ordered_;
  IdIndex firstByID_;
  std::vector<uint8_t> flags_;  // per place in ordered_
  size_t count_ = 0;
  XrayNodeOutbounds names_;
  ServerDomains domains_;
  CompressedTexts texts_;  // the outbounds read, in order, as far as the budget goes
};

}  // namespace korb
