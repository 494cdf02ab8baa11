// The HTTP API on api_port and the mobile page on api_port + 1. The route
// table fills up with the web API subsystem; until then both listeners answer
// 404 to everything.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace korb {

class App;

class APIServer {
 public:
  // A port of 0 means 9080. Starts the App's network-sharing manager, when it
  // has one, with the listeners.
  APIServer(App& app, int port);
  ~APIServer();

  int port() const { return port_; }
  // Serves until the listener fails or Stop is called (blocking).
  void Start();
  // Ends both listeners; Start returns. Callable from any thread.
  void Stop();

 private:
  App& app_;
  int port_;
  std::unique_ptr<httplib::Server> api_;
  std::unique_ptr<httplib::Server> mobile_;
  std::thread mobileThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> mobileStarted_{false};
  std::atomic<bool> mobileFinished_{false};
};

std::unique_ptr<APIServer> NewAPIServer(App& app, int port);

}  // namespace korb
