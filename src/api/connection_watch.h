// The whole-head deadline of the HTTP front. The server library times a
// connection out only after a spell without any byte, so a client that
// sends one header line every few seconds would hold its connection for
// ever. Here every connection waiting for a request head (a new one, or a
// kept-alive one between requests) has a deadline from the moment it began
// to wait; one thread shuts the socket of any that passes it, and the
// server's loop then closes it as a connection the client ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace korb {

class ConnectionWatch {
 public:
  explicit ConnectionWatch(std::chrono::milliseconds headDeadline);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A connection whose socket is fd starts waiting for its first head. The
  // key stays valid until closed(key).
  void opened(const void* key, int fd);
  // Its head is in: the deadline no longer applies.
  void headReceived(const void* key);
  // Its answer is sent; it waits for the next head.
  void answered(const void* key);
  // Called before the socket is closed: the fd is not touched after.
  void closed(const void* key);

  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int fd = -1;
    bool waiting = true;  // for a head
    Clock::time_point since;
    bool shut = false;
  };
  void run();

  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<const void*, Entry> entries_;
  bool stopping_ = false;
  bool sleepingUnbounded_ = false;
  std::thread thread_;
};

}  // namespace korb
