// The node outbounds of one Xray file. The file names them before it holds
// them (the DNS section lists the nodes' server names, the observatory the
// balanced outbounds), so they are found in two passes over the nodes in
// use, chain hops first: the first reads every link once, keeps which
// nodes get an outbound (and why the others do not) and the server names,
// and drops the outbounds; write builds each outbound again from its link
// as the file is written. No list of outbounds is ever held, and the
// second pass logs nothing the first did not.
#pragma once

#include <vector>

#include "base/json_text.h"
#include "core/policy/node_places.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "xray/xray_exits.h"

namespace korb {

class XrayNodeOutboundList {
 public:
  // nodes must outlive the object; used are the places of the nodes in use.
  XrayNodeOutboundList(const std::vector<ProxyNode>& nodes, const NodePlaces& used);

  const XrayNodeOutbounds& outbounds() const { return names_; }
  // The distinct server names of every node in use.
  const ServerDomains& serverDomains() const { return domains_; }
  // No node has an outbound in the file.
  bool empty() const { return count_ == 0; }
  // Appends the outbounds to the open outbound list, chain hops first.
  void write(jsonf::TextWriter& w) const;

 private:
  const std::vector<ProxyNode>& nodes_;
  NodePlaces ordered_;
  std::vector<bool> kept_;  // per place in ordered_: its outbound is in the file
  size_t count_ = 0;
  XrayNodeOutbounds names_;
  ServerDomains domains_;
};

}  // namespace korb
