/*
 * Serves the health path from one background thread that polls the listener and a small table of
 * connections. start binds the socket, learns its port and launches the thread, which reads each
 * request up to the blank line, sends one answer and closes the connection. The path and token are
 * set before the thread exists and the connection table is local to serve, so no lock is needed;
 * close stops the thread before it touches the listener.
 */
#include "network_sharing/sharing_health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/poll_wait.h"
#include "base/strf.h"

namespace korb {

namespace {

using Steady = std::chrono::steady_clock;

// These bounds cap what clients can hold: eight connections, about 4 KiB of request head each,
// three seconds each.
constexpr size_t kMaxConnections = 8;
constexpr size_t kMaxHead = 4096;
constexpr auto kHeadTimeout = std::chrono::seconds(3);

// The deadline is set at accept and not extended by arriving data, so a client sending byte by
// byte is still cut off. serve owns the descriptor and closes it.
struct Conn {
  int fd = -1;
  std::string head;
  Steady::time_point deadline;
};

std::string answer(int status, std::string_view body, bool token) {
  std::string out = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  if (token) out += "Cache-Control: no-store\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!token) out += "X-Content-Type-Options: nosniff\r\n";
  out += strf("Content-Length: %d\r\nConnection: close\r\n\r\n", static_cast<int>(body.size()));
  out += body;
  return out;
}

// The answer is a few hundred bytes, well within a fresh socket's buffer;
// whatever does not fit at once is dropped with the connection.
void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE, which would by default
    // end the process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads the choice back into addr.
Result<std::unique_ptr<SharingHealthServer>> SharingHealthServer::start(std::string path, std::string token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(strf("listen tcp 127.0.0.1:0: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(strf("listen tcp 127.0.0.1:0: %s", std::strerror(e)));
  }
  // From here the object owns the descriptor, so failure paths no longer close it themselves.
  std::unique_ptr<SharingHealthServer> s(new SharingHealthServer());
  s->path_ = std::move(path);
  s->token_ = std::move(token);
  s->listener_ = fd;
  s->port_ = ntohs(addr.sin_port);
  try {
    s->thread_ = std::thread([p = s.get()] { p->serve(); });
  } catch (const std::system_error& e) {
    return fail(e.what());  // the destructor closes the listener
  }
  return s;
}

SharingHealthServer::~SharingHealthServer() { close(); }

// The join must come before closing the listener; otherwise the thread could poll a descriptor
// number already reused elsewhere. A second call finds no joinable thread and a listener of -1.
void SharingHealthServer::close() {
  stop_.stop();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void SharingHealthServer::serve() {
  std::vector<Conn> conns;
  auto drop = [&](size_t i) {
    ::close(conns[i].fd);
    conns.erase(conns.begin() + static_cast<long>(i));
  };
  while (!stop_.stopped()) {
    std::vector<pollfd> fds;
    // A full table stops accepting until a connection ends or times out.
    if (conns.size() < kMaxConnections) fds.push_back({listener_, POLLIN, 0});
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    // Sleeps for a second at most, or until the nearest deadline. The cast drops fractions, so one
    // millisecond is added: with 400.6 ms left the wait is 401 ms, not 400, which would wake too
    // early.
    auto wait = std::chrono::milliseconds(1000);
    const auto now = Steady::now();
    for (const Conn& c : conns) {
      wait = std::min(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now) + std::chrono::milliseconds(1));
    }
    if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    if (pollUntilStopped(fds, wait, &stop_) < 0 && errno != EINTR) break;
    if (stop_.stopped()) break;
    // The offset of the first connection in fds: 1 when the listener took slot 0. It must be
    // computed before connections are dropped, while conns still has the size fds was built from.
    const size_t first = conns.size() < kMaxConnections ? 1 : 0;
    // Connections first, from the back, so erasing keeps the indexes valid.
    for (size_t i = conns.size(); i-- > 0;) {
      if (!fds[first + i].revents) continue;
      char buf[1024];
      ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the peer closed its side; other errors end the connection as well.
      if (n <= 0) {
        drop(i);
        continue;
      }
      Conn& c = conns[i];
      c.head.append(buf, static_cast<size_t>(n));
      const size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Tested after each read of up to 1024 bytes, so a head can grow to 5120 bytes before it
        // is dropped.
        if (c.head.size() > kMaxHead) drop(i);
        continue;
      }
      // "GET /uuid HTTP/1.1": the path must be exactly ours, without query
      // or trailing slash.
      const std::string_view line = std::string_view(c.head).substr(0, c.head.find("\r\n"));
      const bool ours = line == "GET " + path_ + " HTTP/1.1" || line == "GET " + path_ + " HTTP/1.0";
      sendAll(c.fd, ours ? answer(200, token_, true) : answer(404, "404 page not found\n", false));
      drop(i);
    }
    // Runs after the reads, so a request completed in this pass is answered even if its deadline
    // has just gone by.
    const auto late = Steady::now();
    for (size_t i = conns.size(); i-- > 0;) {
      if (conns[i].deadline <= late) drop(i);
    }
    // Accepting comes last, since a new connection has no entry in fds. One is taken per pass; the
    // others wait in the backlog.
    if (first == 1 && fds[0].revents) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) conns.push_back(Conn{fd, {}, Steady::now() + kHeadTimeout});
    }
  }
  for (const Conn& c : conns) ::close(c.fd);
}

}  // namespace korb
