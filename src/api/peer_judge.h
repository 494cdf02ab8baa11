// Who a listener's clients are, as its event loops ask it: nothing here
// waits. A client that only a reading still to come can judge is told so;
// its request then waits for that reading apart from the loop (suspended),
// so the clients behind it on the same loop are served meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "api/web_request.h"

namespace korb {

struct ConnectionJudgement {
  // None: only a reading still to come can tell.
  std::optional<Peer> peer;
  // The verdict holds for the connection's whole life: its requests are
  // not judged again.
  bool forLife = false;
};

class PeerJudge {
 public:
  virtual ~PeerJudge() = default;
  // A new connection; fd is its accepted socket. Its peer stands for the
  // client in the connection budget until a request of it is judged.
  virtual ConnectionJudgement connection(int fd, std::string_view address) = 0;
  // The client of a request on the connection of socket fd; none: only a
  // reading still to come can tell.
  virtual std::optional<Peer> request(int fd, std::string_view address) = 0;
  // For a client request() could not judge: done runs once with the
  // verdict, when the reading under way (or the next) ends, or the search
  // for who made the connection, or as a stranger at stop. On a thread of the judge's own, or on the caller's
  // when the verdict is in already; done must not wait.
  virtual void await(int fd, std::string_view address, std::function<void(Peer)> done) = 0;
  // Whether a stranger's connection was made by one of the service's own
  // processes, as the judge found when it judged it.
  virtual bool byServiceChild(int /*fd*/) { return false; }
  // The most a request waits for await: past it the client is a stranger.
  virtual std::chrono::milliseconds awaitBound() const = 0;
};

}  // namespace korb
