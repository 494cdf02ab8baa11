// Nodes one start of an engine does without. An engine refuses its whole
// file over one entry it cannot build, and the checks that keep such
// values out will always lag behind the engines' own code; when the
// engine names the entry, and the entry is a node's, the start leaves that
// node out and tries again. The store keeps the node: the next start tries
// it again, and an engine that has learnt to take it will.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"

namespace korb {

// The node at a place of the start's node list that the engine named in
// its refusal, with the engine's reason.
struct EngineRefusal {
  uint32_t place = 0;
  std::string reason;
};

// The engine's reason as the log and the answers carry it: one line, cut to
// a length a status line can hold.
std::string refusalReason(std::string_view text);

class LeftOutNodes {
 public:
  // Each costs one more start of the engine, and a file refused over more
  // nodes than this has a fault no node explains.
  static constexpr size_t kMax = 3;

  bool has(const std::string& storedTag) const;
  bool full() const { return entries_.size() >= kMax; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Leaves the node out of the next files, with one log line under logTag
  // naming it and the engine's reason.
  void add(std::string_view logTag, const ProxyNode& node, std::string reason);
  // Why a build has no entry for the tag, in the words of the exits it had
  // to replace; null for a tag not left out.
  const std::string* refusal(const std::string& storedTag) const;

  // "内核拒绝的节点未使用: 名称 (tag): 原因；…", empty for none.
  std::string text() const;

 private:
  struct Entry {
    std::string tag;
    std::string name;
    std::string reason;
  };
  std::vector<Entry> entries_;
};

// What a running engine could not give as asked, for its status and the
// apply's answer: the exits it had to replace, then the nodes it does
// without; empty when neither.
std::string startNoticeText(const std::string& lostExits, const LeftOutNodes& leftOut);

// The first place of a node with this tag, or none.
std::optional<uint32_t> placeOfTag(const std::vector<ProxyNode>& nodes, std::string_view tag);

}  // namespace korb
