// A network namespace of the test's own, for tests that need real
// interfaces, addresses and neighbour entries without touching the machine's:
// a unique name, set up with `ip -n NAME …`, removed at the end.
#pragma once

#include <functional>
#include <string>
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

  // Runs fn in a child process that has entered the namespace (so the
  // interface list and /proc/net are the namespace's) and gives the text fn
  // returned. The child ends with _exit: fn must not rely on destructors
  // for anything the parent looks at.
  Result<std::string> inside(const std::function<std::string()>& fn) const;

 private:
  std::string name_;
  std::string error_;
  bool created_ = false;
};

}  // namespace korb::testing
