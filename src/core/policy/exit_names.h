// The nodes an engine file really defines, and the exits a build had to
// replace. An engine refuses (mihomo) or silently reroutes (Xray) a file
// whose rules name a node it lacks, so both adapters track which node tags
// made it into the file, why the others did not, and say so when a group's
// exit had to change.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/policy/node_places.h"

namespace korb {

class NodeExitNames {
 public:
  NodeExitNames() = default;
  // For a build over the nodes at places: their tags are found through an
  // index of places rather than kept as copies (a large build holds
  // thousands). Tags outside it are kept as texts. nodes must outlive it.
  NodeExitNames(const std::vector<ProxyNode>& nodes, const NodePlaces& places);

  void written(const std::string& storedTag);
  // No entry for the tag, unless another node with it has one.
  void refused(const std::string& storedTag, std::string reason);
  // No entry for the tag after all.
  void withdrawn(const std::string& storedTag, std::string reason);

  bool has(const std::string& storedTag) const;
  // Why a tag has no entry: its node's refusal, else that no node in use
  // carries it.
  std::string whyMissing(const std::string& storedTag) const;
  bool empty() const { return writtenCount_ == 0; }

 private:
  // Whether the tag has an entry: through the index, else the texts.
  void setWritten(const std::string& storedTag, bool on);

  std::optional<TagIndex> index_;
  std::vector<uint8_t> indexedWritten_;  // at the first position of each tag
  std::unordered_set<std::string> otherWritten_;
  size_t writtenCount_ = 0;
  std::unordered_map<std::string, std::string> refused_;
};

// Exits that one build had to replace. Each is logged under the adapter's
// tag when noted; together they close the build's summary line.
class LostExits {
 public:
  explicit LostExits(std::string logTag) : logTag_(std::move(logTag)) {}
  // Notes kept back, neither logged nor entered, until passOn hands them to
  // another in their order: for a part of a file written before the parts
  // whose notes come first.
  static LostExits heldBack();

  // "<what> <tag> 不可用（<reason>），改用 <replacement>"
  void note(const std::string& what, const std::string& tag, const std::string& reason, const std::string& replacement);
  const std::vector<std::string>& entries() const { return entries_; }
  void passOn(LostExits& to) const;

 private:
  struct Held {
    std::string what, tag, reason, replacement;
  };
  std::string logTag_;
  std::vector<std::string> entries_;
  bool holding_ = false;
  std::vector<Held> held_;
};

// "出口不可用: a；b" for noted entries, empty for none: the text the summary
// line and the engine status carry.
std::string lostExitsText(const std::vector<std::string>& entries);

}  // namespace korb
