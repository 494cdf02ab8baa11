// Where the HTTP front runs a request's handler, off its event loops, and
// how long the request may wait there for a thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace korb {

enum class WorkLane : uint8_t {
  // The shared threads: the status, the lists, the edits.
  Quick,
  // A bounded capacity of its own, for what waits on the network, a child
  // process or an apply: however much of it is under way, the quick routes
  // find a thread.
  Long,
  // A small capacity of its own, for what must not queue behind long work
  // yet may itself wait a little (the owner's stop, which waits for the
  // engine to be stopped): neither long work nor a flood of these takes
  // each other's threads or the quick ones.
  Urgent,
};

struct WorkPlan {
  WorkLane lane = WorkLane::Quick;
  // Long work whose whole wait is bounded from the request's arrival (an
  // owner's change, which waits for its turn at the engine): still queued
  // by then, it runs at once beside the busy threads, finds its time gone
  // and answers without waiting. Zero: no bound.
  std::chrono::milliseconds waitBound{0};
};

}  // namespace korb
