// What an engine adapter learns of its engine that keeps the devices online
// after a refusal: the nodes the engine refused (left out of later files at
// once) and the file it last ran (run again when nothing newer will). A
// restart of the service (a reboot, an upgrade, a crash) must not lose
// either, nor may the first start of an adapter that an engine switch made,
// so both lie on disk beside the engine's own file: replaced whole, bounded,
// and readable by the service alone, since they hold what the nodes' links
// hold. A file that cannot be read as this code writes it is never trusted.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/engine/left_out_nodes.h"
#include "core/store/records.h"

namespace korb {

// The files beside the engine's file ("/etc/tandu-proxy/xray.json"): the
// kept file ("xray.last.json", so that the engine still knows its format),
// what that file was written with ("xray.last.meta.json") and the refused
// nodes ("xray.refused.json").
std::string lastRunPathOf(const std::string& configFile);
std::string lastRunRecordPathOf(const std::string& configFile);
std::string refusedNodesPathOf(const std::string& configFile);

// Removes what a service killed in the middle of a step leaves beside the
// engine's file: the atomic writes' temp files of the engine's file and of
// the files above, and the engine's check and restore files (each a copy
// of a configuration, credentials and all). Run at start-up, before any
// engine start. Gives how many were removed.
int sweepEngineLeftovers(const std::string& configFile);

// The executable at path as a file: its size and modification time; an
// upgrade or reinstall gives another. Empty when it cannot be read.
std::string engineIdentity(const std::string& path);

// A LAN HTTP proxy setting as a file written with it holds it: none when
// it opens no LAN proxy (switched off, or without a port).
std::optional<HttpProxy> lanProxyOfFile(const std::optional<HttpProxy>& setting);

// The nodes an adapter's engine refused, across starts and restarts: a
// refused node costs one start, not one per apply. An entry lasts while
// the node's link is the same and the engine's executable is the same
// file; entries of nodes a start no longer has are dropped, so the memory
// never holds more than the refused nodes of the last start's list.
class RefusedNodes {
 public:
  // Past this many a node the engine refuses is left out of its start
  // alone: what is known already stays (the file of a thousand refusals
  // would cost a router more than it saves).
  static constexpr size_t kMaxEntries = 512;

  // Binds the memory to its file (refusedNodesPathOf the engine's file)
  // and reads what starts before a restart left there; the same file again
  // changes nothing. Without a file bound the memory lives in this process
  // only.
  void open(const std::string& file);
  // Starts a start on the engine of this identity (engineIdentity): a
  // different engine forgets every refusal. Each node of nodes remembered
  // as refused is left out, with its line under logTag.
  void leaveOutKnown(std::string_view logTag, const std::string& engine, const std::vector<ProxyNode>& nodes,
                     LeftOutNodes& leftOut);
  void remember(const ProxyNode& node, const std::string& reason);
  size_t size() const;

 private:
  struct Entry {
    uint64_t link = 0;  // linkKey of the node's link
    std::string reason;
  };
  // The memory's text, taken under mu_ and written without it; the starts
  // that change the memory come one at a time (the lifecycle lock).
  std::string encodeLocked() const;
  void save(const std::string& file, const std::string& text) const;

  mutable std::mutex mu_;
  std::string file_;
  std::string engine_;
  std::vector<Entry> entries_;
};

// A start that runs a file the engine did not refuse sets it aside: when
// the engine refuses a later file, the start falls back on this one rather
// than leave every device without its proxy. The copy is a hard link, so
// keeping costs no copy; its record beside it names its digest, so that a
// kept file that is not the one recorded (a kill between the two writes,
// an edit by hand) is never run as if it were.
class LastRunFile {
 public:
  // Binds to the engine's file and takes the kept file a start before a
  // restart left beside it, when its record vouches for it; the same file
  // again changes nothing.
  void open(const std::string& configFile);
  // Keeps configFile, which just ran, written with httpProxy (the LAN HTTP
  // proxy, none without one).
  void keep(const std::string& configFile, const std::optional<HttpProxy>& httpProxy);
  // The kept file, empty when none.
  std::string path() const;
  // The LAN HTTP proxy the kept file was written with.
  std::optional<HttpProxy> httpProxy() const;
  // Puts the kept file back as the engine's own, for an engine started on
  // it: whatever reads the engine's file (an in-place reload, the views of
  // what runs) then reads what runs, not the file the engine refused.
  Status restore(const std::string& configFile) const;

 private:
  mutable std::mutex mu_;
  std::string configFile_;
  std::string kept_;
  std::optional<HttpProxy> httpProxy_;
};

}  // namespace korb
