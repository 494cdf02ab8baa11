// A process that opens one TCP connection to a listener of the test and
// holds it: a child of the test (as an engine is the service's), or one
// that left it (as a process the service never started), with or without
// a socket mark, holding more descriptors when asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace korb::testing {

struct ConnectingChildOptions {
  // The listener's address (IPv4 or IPv6 text) and port.
  std::string host;
  int port = 0;
  // SO_MARK on the socket before it connects.
  int mark = 0;
  // The child forks once more and ends, so the process that connects is no
  // descendant of the test.
  bool orphan = false;
  // Descriptors opened before the socket (copies of /dev/null), the limit
  // raised to hold them.
  int moreDescriptors = 0;
};

class ConnectingChild {
 public:
  // Forks from the calling thread (so in its network namespace) and
  // returns once the connection is made, or failed (error() says why).
  explicit ConnectingChild(const ConnectingChildOptions& options);
  // Ends the process, which closes the connection.
  ~ConnectingChild();
  ConnectingChild(const ConnectingChild&) = delete;
  ConnectingChild& operator=(const ConnectingChild&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Whether SO_MARK was refused (no CAP_NET_ADMIN here).
  bool markRefused() const { return markRefused_; }
  // The process that holds the connection, and its socket's inode.
  pid_t pid() const { return holder_; }
  uint64_t socketInode() const { return inode_; }

 private:
  pid_t child_ = -1;   // forked by us, reaped by us
  pid_t holder_ = -1;  // child_, or its orphaned child
  int hold_ = -1;      // closed to let the holder end
  uint64_t inode_ = 0;
  bool markRefused_ = false;
  std::string error_;
};

// A listener of the test on host (IPv4 or IPv6 text; "::" takes IPv4 too)
// and a port of the kernel's choice, in the calling thread's network
// namespace.
class TcpListener {
 public:
  explicit TcpListener(const std::string& host);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection, waited for up to 20 s; -1 when none came.
  int accept() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A client socket of this process connected to host:port; -1 on failure.
int connectTo(const std::string& host, int port);

}  // namespace korb::testing
