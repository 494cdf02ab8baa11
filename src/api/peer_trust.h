// Which clients are trusted peers, for the listeners' connection budgets
// and the login throttle: the router itself and hosts on its inner side,
// by the same rule the LuCI pages' trust uses. It is asked on an event-loop
// thread for every new connection, so the router's interfaces and routes
// are read at most once a second and kept in between; an interface that
// just came up counts from the next reading.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/router_view.h"
#include "api/web_request.h"
#include "base/clock.h"

namespace korb {

class PeerTrust {
 public:
  static constexpr auto kReadEvery = std::chrono::seconds(1);

  PeerTrust(const RouterView& router, const Clock& clock) : router_(router), clock_(clock) {}

  Peer classify(std::string_view address);

 private:
  const RouterView& router_;
  const Clock& clock_;
  std::mutex mu_;
  std::optional<MonoTime> readAt_;
  RouterView::InnerSide inner_;
};

}  // namespace korb
