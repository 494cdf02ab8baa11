#include "loopback_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace korb::testing {

namespace {

int dialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // whole test process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies both ways until either side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop.load()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error goes to recv as well, which then returns 0 or -1 and ends the relay.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

// "127.0.0.1:8080" or "http://127.0.0.1:8080/path" -> the port (loopback
// only: the tests proxy to their own servers).
int targetPort(const std::string& target) {
  size_t colon = target.find(':', target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
  return colon == std::string::npos ? 80 : std::atoi(target.c_str() + colon + 1);
}

}  // namespace

LoopbackProxy::LoopbackProxy() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(listenFd_, 16);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The port was bound as 0, so the kernel chose one and getsockname reported it. It is stored
  // before the accept thread starts.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackProxy::~LoopbackProxy() {
  stop_ = true;
  // The acceptor goes first: only it adds to workers_, so the loop below walks a vector that no
  // longer changes.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::vector<std::string> LoopbackProxy::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void LoopbackProxy::acceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
  }
}

void LoopbackProxy::serve(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{client, POLLIN, 0};
    if (stop_.load() || ::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & POLLIN)) continue;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string::npos) {
    ::close(client);
    return;
  }
  const std::string line = head.substr(0, lineEnd);
  {
    // Workers run side by side, hence the lock. Recording comes before the dial, so a request
    // answered with 502 is listed too.
    std::lock_guard lk(mu_);
    requests_.push_back(line);
  }
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const int upstream = dialLoopback(targetPort(target));
  if (upstream < 0) {
    const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    writeAll(client, bad, std::strlen(bad));
    ::close(client);
    return;
  }
  if (method == "CONNECT") {
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    writeAll(client, ok, std::strlen(ok));
  } else {
    // The absolute form to the origin form the server expects.
    const size_t pathAt = target.find('/', target.find("://") + 3);
    std::string forwarded = method + " " + (pathAt == std::string::npos ? "/" : target.substr(pathAt)) +
                            line.substr(sp2) + head.substr(lineEnd);
    writeAll(upstream, forwarded.data(), forwarded.size());
  }
  relay(client, upstream, stop_);
  ::close(upstream);
  ::close(client);
}

}  // namespace korb::testing
