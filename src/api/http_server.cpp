#include "api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "api/connection_watch.h"
#include "api/handler_pool.h"
#include "api/json_response.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/links/link_url.h"
#include "core/system/logger.h"

namespace korb {

// The client of a long request has gone: its signal fires for the handler,
// and the job, while it still waits for a thread, leaves the queue.
struct LongWorkClientGone {
  StopSignal signal;
  std::mutex mu;
  HandlerPool* pool = nullptr;
  HandlerPool::Ticket ticket = 0;

  void queued(HandlerPool* p, HandlerPool::Ticket t) {
    std::lock_guard lk(mu);
    pool = p;
    ticket = t;
  }
  void fire() {
    signal.stop();
    HandlerPool* p = nullptr;
    HandlerPool::Ticket t = 0;
    {
      std::lock_guard lk(mu);
      p = pool;
      t = ticket;
    }
    // Run here, the job sees the signal and only finishes its exchange.
    if (p) {
      if (auto job = p->withdraw(t)) job->run();
    }
  }
};

struct PeerWait;

struct HttpServer::Exchange {
  enum class State {
    Head,      // nothing seen but the request line
    Judging,   // head in, connection suspended until the verdict on its client
    Body,      // head accepted, body being read
    Waiting,   // handed to the pool, connection suspended
    Answered,  // answer queued
  };

  HttpServer* server = nullptr;
  MHD_Connection* conn = nullptr;
  std::string target;  // the request-target as received
  WebRequest req;
  WebResponse res;
  State state = State::Head;
  bool overLimit = false;   // the body went past the limit: answered by oversize
  bool overBudget = false;  // all bodies together would go past the budget: 503
  bool spare = false;       // on the spare room past its address's share
  size_t reserved = 0;      // budget bytes this body holds
  size_t announced = 0;     // the Content-Length, when the head gives one
  std::chrono::steady_clock::time_point headAt;
  std::chrono::milliseconds bodyDeadline{0};
  WorkPlan plan;                             // where serve runs, once the gate has let it in
  std::atomic<bool> done{false};             // set by the pool thread before it resumes
  std::atomic<bool> judged{false};           // set by whoever gives the verdict before it resumes
  std::shared_ptr<LongWorkClientGone> gone;  // long and urgent work only

  ~Exchange() { releaseBody(); }

  // The listener's limit, or the smaller one the gate set for this request.
  size_t bodyLimit() const {
    const size_t listener = server->limits_.maxBody;
    return req.maxBody && req.maxBody < listener ? req.maxBody : listener;
  }

  void releaseBody() {
    if (reserved) server->bodyBytes_.fetch_sub(reserved);
    reserved = 0;
    std::string().swap(req.body);
  }
};

// The verdict on the client of a suspended request, given once: by the
// judge when its reading ends, or as a stranger's at the bound or the stop
// (the connection watch), whichever comes first. The later ones find it
// given and touch nothing: the exchange may be gone by then.
struct PeerWait {
  std::mutex mu;
  HttpServer::Exchange* ex = nullptr;

  explicit PeerWait(HttpServer::Exchange* e) : ex(e) {}
  void give(Peer peer) {
    std::lock_guard lk(mu);
    if (!ex) return;
    ex->req.peer = peer;
    ex->judged.store(true, std::memory_order_release);
    MHD_Connection* conn = ex->conn;
    ex = nullptr;
    // The connection stays suspended until here, so nothing frees the
    // exchange before this call.
    MHD_resume_connection(conn);
  }
};

// The library's callbacks, with access to the server's members.
struct HttpServerAccess {
  using Exchange = HttpServer::Exchange;
  using State = Exchange::State;

  static void* onURI(void* cls, const char* uri, MHD_Connection* conn) {
    auto* ex = new Exchange;
    ex->server = static_cast<HttpServer*>(cls);
    ex->conn = conn;
    ex->target = uri ? uri : "";
    return ex;
  }

  static void onConnection(void* cls, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      const std::string address = clientAddress(conn);
      // A client that only a reading still to come can judge counts as a
      // stranger until a request of it is judged, unless the judge gives a
      // side to count it on meanwhile: no event loop waits for the reading.
      const ConnectionJudgement judged = server->callbacks_.peers
                                             ? server->callbacks_.peers->connection(info->connect_fd, address)
                                             : ConnectionJudgement{Peer::Trusted, false};
      // Refused, it is shut at once and the loop closes it.
      (void)server->watch_->opened(conn, info->connect_fd, address, judged.peer.value_or(Peer::Untrusted),
                                   judged.forLife);
    } else {
      server->watch_->closed(conn);
    }
  }

  static void onCompleted(void* cls, MHD_Connection* conn, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
    static_cast<HttpServer*>(cls)->watch_->answered(conn);
  }

  static int socketOf(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
  }

  static std::string clientAddress(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
    } else if (sa->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
      // Every link has the same link-local network: only the interface it
      // came by tells where such a client is.
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && v6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        const std::string zone =
            ::if_indextoname(v6->sin6_scope_id, name) ? std::string(name) : std::to_string(v6->sin6_scope_id);
        return std::string(text) + "%" + zone;
      }
    }
    return text;
  }

  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keyLen, const char* value,
                                  size_t valueLen) {
    auto* headers = static_cast<HeaderList*>(cls);
    headers->emplace_back(std::string(key, keyLen), value ? std::string(value, valueLen) : std::string());
    return MHD_YES;
  }

  static void freeString(void* cls) { delete static_cast<std::string*>(cls); }
  static void freeShared(void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }

  static MHD_Response* makeResponse(WebResponse& res) {
    MHD_Response* r = nullptr;
    if (auto shared = res.shared()) {
      auto* keep = new std::shared_ptr<const std::string>(std::move(shared));
      r = MHD_create_response_from_buffer_with_free_callback_cls((*keep)->size(), const_cast<char*>((*keep)->data()),
                                                                 &freeShared, keep);
      if (!r) delete keep;
    } else if (res.isStatic()) {
      std::string_view body = res.content();
      r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
    } else {
      auto* owned = new std::string(std::move(res.body));
      r = MHD_create_response_from_buffer_with_free_callback_cls(owned->size(), owned->data(), &freeString, owned);
      if (!r) delete owned;
    }
    if (!r) return nullptr;
    for (const auto& [name, value] : res.headers) {
      // The library refuses names and values that would break the head.
      (void)MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    return r;
  }

  static MHD_Result answer(Exchange* ex) {
    ex->state = State::Answered;
    ex->releaseBody();
    ex->server->watch_->sending(ex->conn);
    const int status = ex->res.status < 0 ? 200 : ex->res.status;
    MHD_Response* r = makeResponse(ex->res);
    if (!r) return MHD_NO;
    // Spare room is held for one request: the next connection past the
    // share finds it free.
    if (ex->spare) (void)MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(ex->conn, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return queued;
  }

  static MHD_Result answerJSONError(Exchange* ex, int status, const char* text) {
    ex->res = WebResponse{};
    jsonError(ex->res, status, text);
    return answer(ex);
  }

  // The request line and headers are in: build the request, judge its
  // client, then run the gate.
  static MHD_Result onHead(Exchange* ex, const char* method) {
    HttpServer& s = *ex->server;
    s.watch_->headReceived(ex->conn);
    ex->spare = s.watch_->spare(ex->conn);
    ex->headAt = std::chrono::steady_clock::now();
    WebRequest& req = ex->req;
    req.arrivedAt = ex->headAt;
    req.method = method ? method : "";
    req.remoteAddr = clientAddress(ex->conn);
    MHD_get_connection_values_n(ex->conn, MHD_HEADER_KIND, &collectHeader, &req.headers);
    if (req.headers.size() > s.limits_.maxHeaderLines) return answerJSONError(ex, 431, kHeadTooLargeText);
    std::string_view target = ex->target;
    auto q = target.find('?');
    auto path = pathUnescape(target.substr(0, q));
    if (!path) {
      ex->res = WebResponse{};
      plainTextResponse(ex->res, 400, "400 Bad Request");
      return answer(ex);
    }
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.setQuery(target.substr(q + 1));
    std::string().swap(ex->target);
    if (!judge(ex)) return MHD_YES;
    return onJudged(ex);
  }

  // The verdict on the request's client, once per request: a kept-alive
  // connection's next request is judged anew, as the router's inside may
  // have changed since (within a second the judge reads nothing again).
  // False: the connection is suspended until the verdict comes.
  static bool judge(Exchange* ex) {
    HttpServer& s = *ex->server;
    WebRequest& req = ex->req;
    PeerJudge* peers = s.callbacks_.peers;
    const ConnectionWatch::Judged known = s.watch_->peerOf(ex->conn);
    const int fd = socketOf(ex->conn);
    std::optional<Peer> peer;
    if (!peers) {
      peer = Peer::Trusted;
    } else if (known.forLife) {
      peer = known.peer;
    } else {
      peer = peers->request(fd, req.remoteAddr);
    }
    if (peer) {
      req.peer = *peer;
      s.watch_->judged(ex->conn, *peer);
      return true;
    }
    ex->state = State::Judging;
    auto wait = std::make_shared<PeerWait>(ex);
    // Suspended before anyone can give the verdict: giving it resumes.
    MHD_suspend_connection(ex->conn);
    const auto due = ex->headAt + peers->awaitBound();
    if (!s.watch_->judging(ex->conn, due, [wait] { wait->give(Peer::Untrusted); })) {
      // The server is stopping: nothing would bound the wait.
      wait->give(Peer::Untrusted);
      return false;
    }
    peers->await(fd, req.remoteAddr, [wait](Peer p) { wait->give(p); });
    return false;
  }

  // The client is judged (req.peer): run the gate, look at the body's
  // announced size.
  static MHD_Result onJudged(Exchange* ex) {
    HttpServer& s = *ex->server;
    WebRequest& req = ex->req;
    if (ex->state == State::Judging) {
      s.watch_->judged(ex->conn, req.peer);
      // The body's time starts when the server is ready to read it.
      ex->headAt = std::chrono::steady_clock::now();
    }
    if (req.peer == Peer::Untrusted && s.callbacks_.peers) {
      req.byServiceChild = s.callbacks_.peers->byServiceChild(socketOf(ex->conn));
    }
    if (s.callbacks_.gate && !s.callbacks_.gate(req, ex->res)) return answer(ex);
    ex->plan = s.callbacks_.workFor ? s.callbacks_.workFor(req) : WorkPlan{};
    // The spare room is kept for the owner's stop; anything else sent there
    // is told at once, before a byte of its body is read.
    if (ex->spare && ex->plan.lane != WorkLane::Urgent) return answerJSONError(ex, 503, kServerBusyText);

    ex->state = State::Body;
    ex->bodyDeadline = req.admission == Admission::None ? s.limits_.openBodyDeadline : s.limits_.bodyDeadline;
    s.watch_->bodyExpected(ex->conn, ex->bodyDeadline);
    const std::string length = req.header("Content-Length");
    if (!length.empty()) {
      auto n = parseDecimalInt(length);
      if (n && *n >= 0) ex->announced = static_cast<size_t>(*n);
      if (!n || *n < 0 || static_cast<uint64_t>(*n) > ex->bodyLimit()) {
        ex->overLimit = true;
        // A client that waits for "100 Continue" has sent nothing yet: tell
        // it now instead of inviting the body.
        if (equalFoldASCII(req.header("Expect"), "100-continue")) return answerOversize(ex);
      }
    }
    return MHD_YES;
  }

  static MHD_Result answerOversize(Exchange* ex) {
    HttpServer& s = *ex->server;
    if (s.callbacks_.oversize) {
      s.callbacks_.oversize(ex->req, ex->res);
    } else {
      jsonError(ex->res, 413, kBodyTooLargeText);
    }
    return answer(ex);
  }

  // Keeps the piece while the body stays within the limit and the budget;
  // beyond, drops it and what follows.
  static void onBody(Exchange* ex, const char* data, size_t size) {
    if (ex->overLimit || ex->overBudget) return;
    HttpServer& s = *ex->server;
    std::string& body = ex->req.body;
    const size_t total = body.size() + size;
    if (total > ex->bodyLimit()) {
      ex->overLimit = true;
      ex->releaseBody();
      return;
    }
    if (total > ex->reserved) {
      const size_t more = total - ex->reserved;
      if (s.bodyBytes_.fetch_add(more) + more > s.limits_.bodyBudget) {
        s.bodyBytes_.fetch_sub(more);
        ex->overBudget = true;
        ex->releaseBody();
        return;
      }
      ex->reserved = total;
    }
    if (body.empty()) {
      // Room for the whole body at once: a text that doubles as it grows
      // would need its old and new room together. A body of unknown length
      // gets room up to the limit; pages not written to cost nothing.
      body.reserve(ex->announced ? ex->announced : ex->bodyLimit());
    }
    body.append(data, size);
  }

  static void runHandler(Exchange* ex) {
    HttpServer& s = *ex->server;
    try {
      s.callbacks_.serve(ex->req, ex->res);
    } catch (const std::exception& e) {
      KLOG("[API] ⚠ 处理请求 %s %s 出错: %s", ex->req.method, ex->req.path, e.what());
      ex->res = WebResponse{};
      jsonError(ex->res, 500, "内部错误");
    }
  }

  static void finish(Exchange* ex) {
    MHD_Connection* conn = ex->conn;
    ex->done.store(true, std::memory_order_release);
    // The connection stays suspended until here, so nothing frees the
    // exchange before this call.
    MHD_resume_connection(conn);
  }

  // The pool of the request's lane, when it is one with a bound of its
  // own; null: the shared pool.
  static HandlerPool* boundedPool(const HttpServer& s, WorkLane lane) {
    switch (lane) {
      case WorkLane::Quick:
        return nullptr;
      case WorkLane::Long:
        return s.longPool_;
      case WorkLane::Urgent:
        return s.urgentPool_ ? s.urgentPool_ : s.longPool_;
    }
    return nullptr;
  }

  static MHD_Result dispatch(Exchange* ex) {
    if (ex->overLimit) return answerOversize(ex);
    if (ex->overBudget) return answerJSONError(ex, 503, kServerBusyText);
    HttpServer& s = *ex->server;
    ex->state = State::Waiting;
    const WorkPlan& plan = ex->plan;
    HandlerPool* bounded = boundedPool(s, plan.lane);
    const bool longWork = bounded != nullptr;
    if (longWork) {
      // Minutes of work for a client that gave up would hold the long
      // pool's few threads from everyone else.
      ex->gone = std::make_shared<LongWorkClientGone>();
      ex->req.gone = &ex->gone->signal;
      s.watch_->handling(ex->conn, [gone = ex->gone] { gone->fire(); });
    } else {
      s.watch_->handling(ex->conn);
    }
    // Suspended before the job is handed on: the job resumes it.
    MHD_suspend_connection(ex->conn);
    HandlerPool::Job job{[ex] {
                           if (ex->gone && (ex->gone->signal.stopped() || ex->server->watch_->clientGone(ex->conn))) {
                             // Nobody reads this answer.
                             ex->res = WebResponse{};
                             jsonError(ex->res, 503, kServerBusyText);
                           } else {
                             runHandler(ex);
                           }
                           finish(ex);
                         },
                         [ex] {
                           ex->res = WebResponse{};
                           jsonError(ex->res, 503, kServerStoppingText);
                           finish(ex);
                         }};
    if (longWork) {
      // Its wait counts from its arrival, also the time it spends queued.
      if (plan.waitBound.count() > 0) job.due = ex->req.arrivedAt.value_or(ex->headAt) + plan.waitBound;
      // Past the pool's room the client hears so at once instead of
      // waiting behind minutes of other work.
      std::shared_ptr<LongWorkClientGone> gone = ex->gone;
      HandlerPool::Ticket ticket = 0;
      if (!bounded->trySubmit(job, &ticket)) {
        ex->res = WebResponse{};
        jsonError(ex->res, 503, kServerBusyText);
        finish(ex);
      } else {
        gone->queued(bounded, ticket);
      }
      return MHD_YES;
    }
    s.pool_.submit(std::move(job));
    return MHD_YES;
  }

  static MHD_Result onAccess(void* cls, MHD_Connection* conn, const char*, const char* method, const char*,
                             const char* uploadData, size_t* uploadSize, void** context) {
    auto* ex = static_cast<Exchange*>(*context);
    if (!ex) {
      ex = static_cast<Exchange*>(onURI(cls, "/", conn));
      *context = ex;
    }
    switch (ex->state) {
      case State::Head:
        return onHead(ex, method);
      case State::Judging:
        if (!ex->judged.load(std::memory_order_acquire)) return MHD_YES;
        return onJudged(ex);
      case State::Body:
        if (*uploadSize > 0) {
          if (std::chrono::steady_clock::now() - ex->headAt > ex->bodyDeadline) return MHD_NO;
          onBody(ex, uploadData, *uploadSize);
          *uploadSize = 0;
          return MHD_YES;
        }
        return dispatch(ex);
      case State::Waiting:
        if (!ex->done.load(std::memory_order_acquire)) return MHD_YES;
        return answer(ex);
      case State::Answered:
        // Body bytes after an early answer are the library's to drop.
        *uploadSize = 0;
        return MHD_YES;
    }
    return MHD_NO;
  }
};

HttpServer::HttpServer(HttpLimits limits, Callbacks callbacks, HandlerPool& pool, HandlerPool* longPool,
                       HandlerPool* urgentPool)
    : limits_(limits), callbacks_(std::move(callbacks)), pool_(pool), longPool_(longPool), urgentPool_(urgentPool) {}

HttpServer::~HttpServer() { stop(); }

namespace {

// Connections being shut that the library may still hold beside the budget.
constexpr unsigned kClosingRoom = 16;

Error listenError(const std::string& host, int port, const char* step, int err) {
  return Error(strf("listen tcp %s:%d: %s: %s", host, port, step, errnoText(err)));
}

// The listening socket, made here so a taken port is reported as the
// system says it. No SO_REUSEPORT: a second service on the port must see it
// taken, not share it.
Result<int> listenSocket(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
  } else {
    return fail(listenError(host, port, "bind", EINVAL));
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(listenError(host, port, "socket", errno));
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(listenError(host, port, "bind", err));
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return fail(listenError(host, port, "listen", err));
  }
  return fd;
}

}  // namespace

Status HttpServer::start(const std::string& host, int port) {
  if (daemon_.load()) return fail("already serving");
  auto fd = listenSocket(host, port);
  if (!fd) return fail(fd.error());
  ConnectionBudgetLimits budget;
  budget.total = limits_.maxConnections;
  budget.untrusted = limits_.untrustedConnections ? limits_.untrustedConnections : limits_.maxConnections;
  budget.perTrustedAddress = limits_.perAddress;
  budget.perUntrustedAddress = limits_.untrustedPerAddress ? limits_.untrustedPerAddress : limits_.perAddress;
  budget.evictableAfter = limits_.evictableAfter;
  budget.sparePerTrustedAddress = limits_.sparePerAddress;
  budget.spareTotal = limits_.spareConnections;
  watch_ = std::make_unique<ConnectionWatch>(limits_.headDeadline, budget);
  // The library stops accepting at its limit, and the rest wait in the
  // listen queue: that is all that holds back trusted peers. It needs a
  // little room beyond the budget for the spare room and for connections
  // being shut (refused, or giving way) until its loop closes them.
  const unsigned libraryLimit = limits_.maxConnections + limits_.spareConnections + kClosingRoom;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(libraryLimit), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.connectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits_.inactivity.count()), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&HttpServerAccess::onURI), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServerAccess::onCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServerAccess::onConnection), this},
  };
  if (limits_.ioThreads > 1) {
    options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(limits_.ioThreads), nullptr});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
                       &HttpServerAccess::onAccess, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (!daemon) {
    ::close(*fd);
    watch_.reset();
    return fail(Error(strf("listen tcp %s:%d: 无法启动 HTTP 服务", host, port)));
  }
  daemon_ = daemon;
  return {};
}

void HttpServer::stop() {
  // Long work whose client left is finished on the watch's thread, apart
  // from the pools, and resumes its connection there: the library aborts
  // on a stop that meets a connection still suspended, and one resumed
  // after the stop is freed memory. So the watch ends first, with anything
  // it runs; the library still calls it for each connection it closes.
  if (watch_) watch_->stop();
  // The library closes the listening socket it was handed.
  if (MHD_Daemon* daemon = daemon_.exchange(nullptr)) MHD_stop_daemon(daemon);
  watch_.reset();
}

}  // namespace korb
