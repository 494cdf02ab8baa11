// The nodes an engine file really defines, and the exits a build had to
// replace. An engine refuses (mihomo) or silently reroutes (Xray) a file
// whose rules name a node it lacks, so both adapters track which node tags
// made it into the file, why the others did not, and say so when a group's
// exit had to change.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korb {

class NodeExitNames {
 public:
  void written(const std::string& storedTag);
  // No entry for the tag, unless another node with it has one.
  void refused(const std::string& storedTag, std::string reason);
  // No entry for the tag after all.
  void withdrawn(const std::string& storedTag, std::string reason);

  bool has(const std::string& storedTag) const { return written_.contains(storedTag); }
  // Why a tag has no entry: its node's refusal, else that no node in use
  // carries it.
  std::string whyMissing(const std::string& storedTag) const;
  bool empty() const { return written_.empty(); }

 private:
  std::unordered_set<std::string> written_;
  std::unordered_map<std::string, std::string> refused_;
};

// Exits that one build had to replace. Each is logged under the adapter's
// tag when noted; together they close the build's summary line.
class LostExits {
 public:
  explicit LostExits(std::string logTag) : logTag_(std::move(logTag)) {}
  // "<what> <tag> 不可用（<reason>），改用 <replacement>"
  void note(const std::string& what, const std::string& tag, const std::string& reason, const std::string& replacement);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::string logTag_;
  std::vector<std::string> entries_;
};

// "出口不可用: a；b" for noted entries, empty for none: the text the summary
// line and the engine status carry.
std::string lostExitsText(const std::vector<std::string>& entries);

}  // namespace korb
