// Whether a connection to one of the service's listeners was made by one of
// the service's own child processes: an engine relaying a client, a
// node-test engine, a sharing worker, or anything they started. Such a
// connection speaks for whoever asked the child, never for the router, so
// it is a stranger whatever address it comes from. Judged from the
// connecting socket itself (the kernel's socket diagnostics find it by the
// connection's two ends), not from a list of addresses.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/system/descendant_sockets.h"
#include "core/system/socket_lookup.h"

namespace korb {

// The ends of an accepted socket; nullopt when the kernel cannot say. An
// IPv4 peer of a dual-stack listener comes as IPv4.
std::optional<ConnectionEnds> connectionEndsOf(int acceptedFd);

// What the kernel alone says of who made a connection: a few queries, no
// walk of the process table.
struct ConnectionMaker {
  enum class Kind {
    ServiceChild,  // the mark every engine and worker puts on its connections
    Other,         // another host, or a socket no process holds any more
    Unmarked,      // a socket of this host without the mark: whoever holds inode tells
  };
  Kind kind = Kind::Other;
  uint32_t inode = 0;
};
ConnectionMaker connectionMakerOf(const ConnectionEnds& ends);

// True when the connecting end is a socket of this host that carries the
// mark every engine and worker puts on its connections, or that a child
// process of this service (or a descendant of one) holds and no other
// process does; the service's own sockets do not count. A connection from
// another host is never such. When the descendants hold more descriptors
// than one walk reads, a socket no other process holds counts as theirs.
// Walks the process table for an unmarked socket of this host: never on a
// listener's thread (ChildSocketWalks is for them).
bool madeByServiceChild(const ConnectionEnds& ends);

// Whether a descendant holds each of these sockets; done runs once with
// the answer, on the thread of the walk that found it, or with true at
// stop. Every walk begins after the sockets it answers for were asked
// about, so one made just before is seen; all asked before a walk begins
// share it, so a burst of local clients costs a walk or two, not one each.
// None of it runs on the caller's thread.
class ChildSocketWalks {
 public:
  using Walk = std::function<std::vector<SocketHolder>(const std::vector<uint32_t>& inodes, const StopSignal& cancel)>;
  // walk: socketHolders when empty.
  explicit ChildSocketWalks(Walk walk = {});
  ~ChildSocketWalks();
  ChildSocketWalks(const ChildSocketWalks&) = delete;
  ChildSocketWalks& operator=(const ChildSocketWalks&) = delete;

  void ask(uint32_t inode, std::function<void(bool byChild)> done);
  // Cuts a walk under way short and answers all who wait; after it
  // returns, no answer is given late. Later questions are answered at once,
  // as a child's.
  void stop();

 private:
  struct Question {
    uint32_t inode;
    std::function<void(bool)> done;
  };
  void run();

  Walk walk_;
  StopSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Question> asked_;  // guarded by mu_, like the two below
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korb
