// One HTTP listener built on GNU libmicrohttpd: a few event-loop threads
// carry every connection, and the handlers run on a HandlerPool while their
// connections wait, suspended; long work runs on a pool of its own, so it
// never takes the threads quick requests need, and urgent work on a third,
// so it never queues behind long work. The server keeps the limits
// a listener on a router needs against hostile clients:
// - connections in all, for untrusted peers together, and per client
//   address, with room kept for trusted peers; when full, a stranger's
//   connection that only waits gives way (ConnectionBudget); a trusted
//   address past its share gets a little spare room, where its request is
//   read and answered "busy" (503, and the connection closed) unless it is
//   urgent work, which is served there;
// - the whole request head within a deadline (also the idle time a kept-
//   alive connection may wait for its next request), its size and its
//   number of header lines (431);
// - the body within a deadline, a short one for a request let in without
//   credentials;
// - bodies counted as they arrive, whatever the framing: past the limit
//   nothing more is kept (413 once the rest has been read and dropped),
//   and all bodies being read at once share one budget;
// - the gate runs on the head alone, so a request it refuses is answered
//   before any byte of its body is read.
// Who the client is (PeerJudge) is asked when a connection opens, for the
// budget, and for every request, for the gate and the handlers; a client
// the judge cannot tell at once counts as a stranger until it can, and its
// request waits for the verdict suspended, never on the event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/peer_judge.h"
#include "api/web_request.h"
#include "api/work_lane.h"
#include "base/error.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace korb {

class HandlerPool;
class ConnectionWatch;

struct HttpLimits {
  unsigned ioThreads = 1;
  // Past it no more are accepted (strangers are shut, trusted peers wait in
  // the listen queue).
  unsigned maxConnections = 64;
  // Per trusted address.
  unsigned perAddress = 8;
  // All untrusted peers together, and per untrusted address; 0: the same
  // as for everyone.
  unsigned untrustedConnections = 0;
  unsigned untrustedPerAddress = 0;
  // A connection younger than this never gives way to a new one.
  std::chrono::milliseconds evictableAfter{1000};
  // Past its share, a trusted address may open this many more connections
  // for one request each, and all of them together spareConnections: its
  // share full of waiting work, its urgent work still gets through, and
  // the rest hears why it is turned away instead of finding the
  // connection closed.
  unsigned sparePerAddress = 4;
  unsigned spareConnections = 8;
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
  // The same for a request the gate let in without credentials (a login):
  // whoever can reach the port can send those.
  std::chrono::milliseconds openBodyDeadline{60000};
};

class HttpServer {
 public:
  // Runs on an event-loop thread once the head is in and its client judged
  // (req.peer); true lets the request go on, with what it set in the answer
  // kept. Must not wait.
  using Gate = std::function<bool(WebRequest&, WebResponse&)>;
  using Handler = std::function<void(const WebRequest&, WebResponse&)>;

  struct Callbacks {
    Gate gate;
    // The request with its whole body, on a pool thread.
    Handler serve;
    // Instead of serve when the body is over the limit (after the gate).
    Handler oversize;
    // Who the clients are, asked on the event-loop threads; none: all are
    // trusted peers. Must outlive the server's stop.
    PeerJudge* peers = nullptr;
    // Where serve runs for a request, and how long it may wait for a
    // thread there; none: all of it is quick.
    std::function<WorkPlan(const WebRequest&)> workFor;
  };

  // Long work runs on longPool, urgent work on urgentPool, each queued up
  // to its pool's bound and answered 503 beyond. Without longPool long work
  // shares pool; without urgentPool urgent work is long work.
  HttpServer(HttpLimits limits, Callbacks callbacks, HandlerPool& pool, HandlerPool* longPool = nullptr,
             HandlerPool* urgentPool = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and starts serving. Errors read as a listen failure
  // does: "listen tcp HOST:PORT: bind: address already in use".
  Status start(const std::string& host, int port);
  // Ends every connection and gives up the port. Handlers of this server
  // must have finished (the pools stopped) first; long work taken out of a
  // pool's queue because its client left is waited for here. Until this
  // call the port stays bound, so no other process takes it while answers
  // finish, and a request that comes meanwhile hears from the stopped pool
  // that the service is stopping. The library is never asked to stop
  // accepting on its own (MHD_quiesce_daemon): with epoll it races its own
  // event loops for the listening socket and can abort the process.
  void stop();
  bool running() const { return daemon_.load() != nullptr; }

  const HttpLimits& limits() const { return limits_; }

  struct Exchange;

 private:
  friend struct HttpServerAccess;

  HttpLimits limits_;
  Callbacks callbacks_;
  HandlerPool& pool_;
  HandlerPool* longPool_;
  HandlerPool* urgentPool_;
  std::unique_ptr<ConnectionWatch> watch_;
  std::atomic<size_t> bodyBytes_{0};
  std::atomic<MHD_Daemon*> daemon_{nullptr};
};

// The same limits the 431 and 413 answers of the server name.
inline constexpr const char* kHeadTooLargeText = "请求头过大";
inline constexpr const char* kBodyTooLargeText = "请求体过大";
inline constexpr const char* kServerBusyText = "服务繁忙，请稍后重试";
inline constexpr const char* kServerStoppingText = "服务正在停止";

}  // namespace korb
