// One HTTP listener built on GNU libmicrohttpd: a few event-loop threads
// carry every connection, and the handlers run on a HandlerPool while their
// connections wait, suspended. The server keeps the limits a listener on a
// router needs against hostile clients:
// - connections in all and per client address;
// - the whole request head within a deadline (also the idle time a kept-
//   alive connection may wait for its next request), its size and its
//   number of header lines (431);
// - bodies counted as they arrive, whatever the framing: past the limit
//   nothing more is kept (413 once the rest has been read and dropped),
//   and all bodies being read at once share one budget;
// - the gate runs on the head alone, so a request it refuses is answered
//   before any byte of its body is read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/web_request.h"
#include "base/error.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace korb {

class HandlerPool;
class ConnectionWatch;

struct HttpLimits {
  unsigned ioThreads = 1;
  unsigned maxConnections = 64;
  unsigned perAddress = 8;
  // Memory of one connection for its request head and read buffer: a head
  // beyond it gets 431. The library clears all of it after every request,
  // so it is resident for every open connection: M of them cost M times
  // this. Browsers send heads of one or two KiB.
  size_t connectionMemory = 16 * 1024;
  size_t maxHeaderLines = 100;
  size_t maxBody = 1 << 20;
  // All bodies kept at one time; a request that would go beyond waits for
  // nobody: it gets 503.
  size_t bodyBudget = 8 << 20;
  std::chrono::milliseconds headDeadline{10000};
  // No byte either way for this long ends a connection (a stalled body or
  // a client that stopped reading).
  std::chrono::seconds inactivity{30};
  // A body still arriving this long after its head ends the connection.
  std::chrono::milliseconds bodyDeadline{60000};
};

class HttpServer {
 public:
  // Runs on an event-loop thread once the head is in; true lets the request
  // go on, with what it set in the answer kept. Must not wait.
  using Gate = std::function<bool(WebRequest&, WebResponse&)>;
  using Handler = std::function<void(const WebRequest&, WebResponse&)>;

  struct Callbacks {
    Gate gate;
    // The request with its whole body, on a pool thread.
    Handler serve;
    // Instead of serve when the body is over the limit (after the gate).
    Handler oversize;
  };

  HttpServer(HttpLimits limits, Callbacks callbacks, HandlerPool& pool);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and starts serving. Errors read as a listen failure
  // does: "listen tcp HOST:PORT: bind: address already in use".
  Status start(const std::string& host, int port);
  // Takes no new connections; the ones open are served on.
  void quiesce();
  // Ends every connection. Handlers of this server must have finished (the
  // pool stopped) first.
  void stop();
  bool running() const { return daemon_.load() != nullptr; }

  const HttpLimits& limits() const { return limits_; }

  struct Exchange;

 private:
  friend struct HttpServerAccess;

  HttpLimits limits_;
  Callbacks callbacks_;
  HandlerPool& pool_;
  std::unique_ptr<ConnectionWatch> watch_;
  std::atomic<size_t> bodyBytes_{0};
  std::atomic<MHD_Daemon*> daemon_{nullptr};
  int listenFd_ = -1;
  bool quiesced_ = false;
};

// The same limits the 431 and 413 answers of the server name.
inline constexpr const char* kHeadTooLargeText = "请求头过大";
inline constexpr const char* kBodyTooLargeText = "请求体过大";
inline constexpr const char* kServerBusyText = "服务繁忙，请稍后重试";
inline constexpr const char* kServerStoppingText = "服务正在停止";

}  // namespace korb
