// A network namespace of the test's own, for tests that need real
// interfaces, addresses and neighbour entries without touching the machine's:
// a unique name, set up with `ip -n NAME …`, removed at the end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace korb::testing {

class NetNamespace {
 public:
  // Creates the namespace; error() tells why when it could not.
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // `ip -n NAME args…`; the error carries ip's output.
  Status ip(const std::vector<std::string>& args) const;

  // argv run inside the namespace (`ip netns exec NAME argv…`), for a
  // ChildProcess; ip execs the program, so signals reach it directly.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;

  // Runs fn on a thread of this process that has entered the namespace, so
  // the sockets fn opens (clients, listeners) live there; gives fn's result.
  // Sockets stay in the namespace after the thread ends.
  template <class F>
  auto onThread(F fn) const -> decltype(fn()) {
    using R = decltype(fn());
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> out;
    std::thread t([&] {
      enter();
      if constexpr (std::is_void_v<R>) {
        fn();
        out = 0;
      } else {
        out = fn();
      }
    });
    t.join();
    if constexpr (!std::is_void_v<R>) return std::move(*out);
  }

  // Runs fn in a child process that has entered the namespace (so the
  // interface list and /proc/net are the namespace's) and gives the text fn
  // returned. The child ends with _exit: fn must not rely on destructors
  // for anything the parent looks at.
  Result<std::string> inside(const std::function<std::string()>& fn) const;

 private:
  // Moves the calling thread into the namespace; stops the test binary when
  // it cannot (a socket opened in the wrong namespace would touch the
  // machine's network).
  void enter() const;

  std::string name_;
  std::string error_;
  bool created_ = false;
};

// A veth pair from the router to a client namespace: routerEnd in router
// (up, with routerAddr when given), "up0" in client with clientAddrs, and
// the client's loopback up.
Status vethLink(const NetNamespace& router, const std::string& routerEnd, const std::string& routerAddr,
                const NetNamespace& client, const std::vector<std::string>& clientAddrs);

}  // namespace korb::testing
