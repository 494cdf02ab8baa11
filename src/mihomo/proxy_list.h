// The "proxies" list of one mihomo file. The file names the proxies before
// it holds them (the DNS section lists the nodes' server names and sends
// queries through an exit, the listeners name theirs), so the list is found
// in two passes over the nodes in use, chain hops first: the first reads
// every link once, records which nodes get an entry (and why the others do
// not) and the server names, and drops the entries; forEachEntry builds
// each entry again from its link as the file is written. No list of
// entries is ever held, and the second pass logs nothing the first did not.
#pragma once

#include <functional>
#include <vector>

#include "core/policy/node_places.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "mihomo/proxy_groups.h"
#include "mihomo/proxy_links.h"

namespace korb::mihomo {

class MihomoProxyList {
 public:
  // One entry per node in use whose link gives one, chain hops before the
  // nodes that use them, each tag once. A node whose enabled hop has no
  // entry is left out (it must not reach its server without the hop), and
  // the log says why. names records what the list defines; nodes and names
  // must outlive the object.
  MihomoProxyList(const std::vector<ProxyNode>& nodes, const NodePlaces& used, ProxyNames& names);

  // The distinct server names of every node in use.
  const ServerDomains& serverDomains() const { return domains_; }
  bool empty() const { return count_ == 0; }
  void forEachEntry(const std::function<void(const ProxyEntry&)>& f) const;

 private:
  // The tag of the node's enabled chain hop, when it has one.
  const std::string* hopOf(const ProxyNode& node) const;

  const std::vector<ProxyNode>& nodes_;
  NodePlaces ordered_;
  IdIndex firstByID_;
  std::vector<bool> kept_;  // per place in ordered_
  size_t count_ = 0;
  ServerDomains domains_;
};

}  // namespace korb::mihomo
