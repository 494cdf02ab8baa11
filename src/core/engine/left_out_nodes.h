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
#include <mutex>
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

// The nodes an adapter's engine refused, across starts: a refused node
// costs one start, not one per apply. An entry lasts while the node's link
// is the same and the engine's executable is the same file; entries of
// nodes a start no longer has are dropped, so the memory never holds more
// than the refused nodes of the last start's list.
class RefusedNodes {
 public:
  // Starts a start on the engine of this identity (engineIdentity): a
  // different engine forgets every refusal. Each node of nodes remembered
  // as refused is left out, with its line under logTag.
  void leaveOutKnown(std::string_view logTag, const std::string& engine, const std::vector<ProxyNode>& nodes,
                     LeftOutNodes& leftOut);
  void remember(const ProxyNode& node, const std::string& reason);
  size_t size() const;

 private:
  struct Entry {
    uint64_t link = 0;  // a hash of the node's link
    std::string reason;
  };
  mutable std::mutex mu_;
  std::string engine_;
  std::vector<Entry> entries_;
};

// The executable at path as a file: its size and modification time; an
// upgrade or reinstall gives another. Empty when it cannot be read.
std::string engineIdentity(const std::string& path);

// A start that runs a file the engine did not refuse sets it aside: when
// the engine refuses a later file, the start falls back on this one rather
// than leave every device without its proxy. Only a file kept by this
// process counts; it is a hard link, so keeping costs no copy.
class LastRunFile {
 public:
  // configFile is the engine's file; the copy lies beside it as
  // "<name>.last<extension>", so that the engine still knows its format.
  void keep(const std::string& configFile);
  // The kept file, empty when none.
  std::string path() const;
  // Puts the kept file back as the engine's own, for an engine started on
  // it: whatever reads the engine's file (an in-place reload, the views of
  // what runs) then reads what runs, not the file the engine refused.
  Status restore(const std::string& configFile) const;

 private:
  mutable std::mutex mu_;
  std::string kept_;
};

// One run of an engine on a file: its PID, whether it came to listen, and,
// when not, whether it ended on its own (it refused the file) rather than
// being given up on.
struct EngineAttempt {
  int64_t pid = 0;
  Status ready;
  bool exited = false;
};

// On the error of a start that ended because the engine refused its file
// and nothing else could be started: starting the same file again cannot
// help (crash recovery stops instead of looping on it).
struct EngineRefusedFile {};

// What a running engine could not give as asked, for its status and the
// apply's answer: the exits it had to replace, then the nodes it does
// without; empty when neither.
std::string startNoticeText(const std::string& lostExits, const LeftOutNodes& leftOut);

// The notice of an engine that runs the file of its last start because it
// refused the new one, for the reason given.
std::string lastRunNoticeText(std::string_view why);

// The first place of a node with this tag, or none.
std::optional<uint32_t> placeOfTag(const std::vector<ProxyNode>& nodes, std::string_view tag);

}  // namespace korb
