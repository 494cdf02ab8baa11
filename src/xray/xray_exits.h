// Which nodes the engine file can really send traffic through, the names it
// gives them, and where traffic goes when the exit a group asked for is not
// there. A rule naming an outbound the file lacks makes the engine fall back
// to its first outbound, which may be "direct": no rule may do that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/store/records.h"

namespace korb {

// The target of a routing rule: key "outboundTag" or "balancerTag".
struct RuleTarget {
  std::string key;
  std::string value;
  bool operator==(const RuleTarget&) const = default;
};

// The engine file's name for a stored node tag. Balancer selectors and the
// observatory match outbound tags by prefix, so "proxy-1" would also pick
// "proxy-10" and "proxy-100": in the file every node tag stands in brackets,
// with "\" and "]" escaped, and no such name is a prefix of another.
std::string xrayEngineTag(std::string_view storedTag);

// The node outbounds of one file, by stored tag, and why the others are
// missing.
class XrayNodeOutbounds {
 public:
  void written(const std::string& storedTag);
  // No outbound for the tag, unless another node with it has one.
  void refused(const std::string& storedTag, std::string reason);
  // No outbound for the tag after all.
  void withdrawn(const std::string& storedTag, std::string reason);

  bool has(const std::string& storedTag) const { return written_.contains(storedTag); }
  // The engine name of a written node's outbound; none for any other tag.
  std::optional<std::string> engineTag(const std::string& storedTag) const;
  // What a rule names for an exit a group or the LAN HTTP proxy stores: the
  // fixed outbounds "direct" and "block" as they are (a user may send a
  // group direct), else the node's engine name; none when the file lacks it.
  std::optional<std::string> ruleTag(const std::string& exitTag) const;
  // Why a tag has no outbound: its node's refusal, else that no node in use
  // carries it.
  std::string whyMissing(const std::string& storedTag) const;
  bool empty() const { return written_.empty(); }

 private:
  std::unordered_set<std::string> written_;
  std::unordered_map<std::string, std::string> refused_;
};

// Exits that one build had to replace. Each is logged when noted; together
// they close the build's summary line.
class LostExits {
 public:
  // "<what> <tag> 不可用（<reason>），改用 <replacement>"
  void note(const std::string& what, const std::string& tag, const std::string& reason, const std::string& replacement);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// "出口不可用: a；b" for noted entries, empty for none: the text the summary
// line and the engine status carry.
std::string lostExitsText(const std::vector<std::string>& entries);

// Where traffic meant for the proxy goes when nothing more specific is named.
struct DefaultExit {
  RuleTarget target;  // a written node's outbound, or "block"
  std::string shown;  // the stored tag, or the block outbound as the log names it
};

// The text the log uses for the block outbound as a replacement exit.
inline constexpr const char* kBlockShown = "block（阻断）";

// The default node when its outbound is written, else the first enabled used
// node whose outbound is written, else "block": with no node left, traffic
// meant for a proxy is refused, never sent direct. The preference among
// used nodes is the default node, then the first enabled one.
DefaultExit chooseDefaultExit(const std::vector<ProxyNode>& used, const XrayNodeOutbounds& outbounds, LostExits& lost);

}  // namespace korb
