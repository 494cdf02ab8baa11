// A bare TCP client for tests of the HTTP front: it connects from a chosen
// source address (a loopback address, or one a test gave an interface of
// its namespace), sends bytes exactly as given (a head a line at a time, a
// body that never ends) and reads an answer or notices the close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korb::testing {

// A TCP connection from a chosen source address to to:port.
class Client {
 public:
  Client(int port, const std::string& from = "127.0.0.1", const std::string& to = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listener whose queue is full drops the handshake: the connect gives
    // up after a while instead of retrying for minutes.
    timeval limit{3, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // False once the peer is gone.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the peer has closed (or reset) the connection within timeout.
  bool closedWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    return n <= 0;
  }
  // The status of the answer, reading all of it; 0 when none came within
  // timeout (or cancel was set meanwhile). bodyBytes gets the body's
  // length, body its first 64 KiB.
  int readAnswer(std::chrono::milliseconds timeout, int64_t* bodyBytes = nullptr, std::string* body = nullptr,
                 const std::atomic<bool>* cancel = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string head;
    int64_t length = -1, got = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || (cancel && *cancel)) return 0;
      pollfd p{fd_, POLLIN, 0};
      const int slice = cancel ? static_cast<int>(std::min<int64_t>(left, 100)) : static_cast<int>(left);
      const int ready = ::poll(&p, 1, slice);
      if (ready < 0) return 0;
      if (ready == 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (length < 0) {
        head.append(buf.data(), static_cast<size_t>(n));
        auto endOfHead = head.find("\r\n\r\n");
        if (endOfHead == std::string::npos) continue;
        auto cl = head.find("Content-Length: ");
        length = cl == std::string::npos ? 0 : std::stoll(head.substr(cl + 16));
        got = static_cast<int64_t>(head.size() - endOfHead - 4);
        if (body) body->assign(head, endOfHead + 4);
        head.resize(endOfHead);
      } else {
        got += n;
        if (body && body->size() < 64 * 1024) body->append(buf.data(), static_cast<size_t>(n));
      }
      if (length >= 0 && got >= length) break;
    }
    if (bodyBytes) *bodyBytes = got;
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return 0;
    return std::stoi(head.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace korb::testing
