// Nodes one start of an engine does without. An engine refuses its whole
// file over one entry it cannot build, and the checks that keep such
// values out will always lag behind the engines' own code; when the
// engine names the entry, and the entry is a node's, the start leaves that
// node out and tries again. The store keeps the node; the adapter
// remembers the refusal, so that later starts leave the node out at once
// until its link or the engine changes, and an engine that has learnt to
// take it will.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// The engine's own words of a refusal in its output: the last line that
// says anything, the message of a log line ("msg=\"…\"") when it is one.
std::string engineRefusalText(std::string_view output);

// How long one start goes on leaving out nodes the engine names, one start
// of the engine each; past it the start falls back on the file the engine
// last ran. The refusals found so far are remembered, so the next start
// goes on from there.
inline constexpr std::chrono::seconds kRefusalSearchLimit{90};

class LeftOutNodes {
 public:
  bool has(const std::string& storedTag) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Leaves the node out of the next files, with one log line under logTag
  // naming it and the engine's reason.
  void add(std::string_view logTag, const ProxyNode& node, std::string reason);
  // The same for a node an earlier start found refused, unchanged since.
  void addKnown(std::string_view logTag, const ProxyNode& node, std::string reason);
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

// One run of an engine on a file: its PID, whether it came to listen and,
// when not, how it ended. Only an engine that ended by itself with the
// status and the words it gives a file it cannot load refused the file; a
// signal (the OOM killer's SIGKILL), a time-out or an exit of another kind
// says nothing of the file, and the same file may well run next time.
struct EngineAttempt {
  int64_t pid = 0;
  Status ready;
  std::optional<int> exitStatus;  // none while running, after a signal or a time-out
  bool refused = false;
};

// Why a run that did not come to listen failed, for the log and the
// notice: the engine's own words of a refusal; otherwise what happened
// ("signal: killed", "等待监听 … 超时", "exit status 255"), with the
// engine's last line when it ended by itself.
std::string attemptFailureText(const EngineAttempt& attempt, std::string_view output);

// On the error of a start that ended because the engine refused its file
// in its own words (EngineAttempt::refused) and nothing else could be
// started: starting the same file again cannot help (crash recovery stops
// instead of looping on it). A start that failed any other way carries no
// such mark.
struct EngineRefusedFile {};

// What a running engine could not give as asked, for its status and the
// apply's answer: the exits it had to replace, then the nodes it does
// without; empty when neither.
std::string startNoticeText(const std::string& lostExits, const LeftOutNodes& leftOut);

// The notice of an engine that runs the file of its last start because the
// new one would not run, for the reason given.
std::string lastRunNoticeText(std::string_view why);

// The first place of a node with this tag, or none.
std::optional<uint32_t> placeOfTag(const std::vector<ProxyNode>& nodes, std::string_view tag);

}  // namespace korb
