/*
 * Polls the caller's descriptors on a copy that ends with the stop signal's own, then copies the
 * events back and takes that last entry out of the count.
 */
#include "base/poll_wait.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace korb {

namespace {

constexpr std::chrono::milliseconds kStopCheckSlice{100};

int pollOnce(pollfd* fds, size_t n, std::chrono::milliseconds timeout) {
  int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
  if (r < 0 && errno == EINTR) return 0;
  return r;
}

}  // namespace

int pollUntilStopped(std::span<pollfd> fds, std::chrono::milliseconds timeout, const StopSignal* stop) {
  for (auto& p : fds) p.revents = 0;
  const int stopFd = stop ? stop->pollFd() : -1;
  if (stopFd < 0) {
    // Without a descriptor the signal cannot wake poll, so the wait is cut short and the caller
    // has to call again.
    if (stop) timeout = std::min(timeout, kStopCheckSlice);
    if (stop && stop->stopped()) return 0;
    return pollOnce(fds.data(), fds.size(), timeout);
  }
  // Few descriptors at a time: the stop signal's goes last.
  pollfd local[8];
  std::vector<pollfd> heap;
  pollfd* all = local;
  if (fds.size() + 1 > std::size(local)) {
    heap.resize(fds.size() + 1);
    all = heap.data();
  }
  std::copy(fds.begin(), fds.end(), all);
  all[fds.size()] = pollfd{stopFd, POLLIN, 0};
  int r = pollOnce(all, fds.size() + 1, timeout);
  if (r <= 0) return r;
  std::copy(all, all + fds.size(), fds.begin());
  if (all[fds.size()].revents) {
    // The stop entry is not the caller's: one ready socket plus the signal gives 1, the signal
    // alone 0.
    --r;
    if (r == 0) return 0;
  }
  return r;
}

}  // namespace korb
