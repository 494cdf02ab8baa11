// The "proxies" list of one mihomo file. The file names the proxies before
// it holds them (the DNS section lists the nodes' server names and sends
// queries through an exit, the listeners name theirs), so the nodes in use
// are gone through twice, chain hops first. The first pass reads every link
// once, records which nodes get an entry (and why the others do not) and
// the server names, and keeps the entries' text deflated, up to a budget;
// writeEntries then puts the kept texts into the file. An entry past the
// budget (a store of many thousands of nodes) is built again from its link
// as it is written, and logs nothing the first pass did not.
#pragma once

#include <functional>
#include <vector>

#include "base/compressed_texts.h"
#include "core/engine/engine_document.h"
#include "core/engine/left_out_nodes.h"
#include "core/policy/node_places.h"
#include "core/policy/server_domains.h"
#include "core/store/records.h"
#include "mihomo/proxy_groups.h"
#include "mihomo/proxy_links.h"
#include "mihomo/yaml_writer.h"

namespace korb::mihomo {

class MihomoProxyList {
 public:
  // One entry per node in use whose link gives one, chain hops before the
  // nodes that use them, each tag once. A node whose enabled hop has no
  // entry is left out (it must not reach its server without the hop), and
  // the log says why. names records what the list defines; nodes and names
  // must outlive the object. heldBudget bounds the deflated entries kept
  // between the passes; the nodes leftOut holds get no entry.
  MihomoProxyList(const std::vector<ProxyNode>& nodes, const NodePlaces& used, ProxyNames& names,
                  size_t heldBudget = kHeldEntriesBudget, const LeftOutNodes* leftOut = nullptr);

  // The distinct server names of every node in use.
  const ServerDomains& serverDomains() const { return domains_; }
  bool empty() const { return count_ == 0; }
  // How many nodes have an entry in the file.
  size_t size() const { return count_; }
  // Appends each entry as an item of the list at depth 0's "proxies".
  void writeEntries(YamlStream& out) const;
  // The places of the nodes that have an entry, in the order of the list.
  NodePlaces entryPlaces() const;
  // Each entry as a value, for a look at a small list.
  void forEachEntry(const std::function<void(const ProxyEntry&)>& f) const;

 private:
  // The tag of the node's enabled chain hop, when it has one.
  const std::string* hopOf(const ProxyNode& node) const;
  // The entry of a kept node, built again from its link.
  std::optional<ProxyEntry> rebuild(size_t i) const;

  const std::vector<ProxyNode>& nodes_;
  enum Flag : uint8_t { kKept = 1, kPinned = 2 };
  NodePlaces ordered_;
  IdIndex firstByID_;
  std::vector<uint8_t> flags_;  // per place in ordered_
  size_t count_ = 0;
  ServerDomains domains_;
  CompressedTexts texts_;  // the entries' list items, in order, as far as the budget goes
};

}  // namespace korb::mihomo
