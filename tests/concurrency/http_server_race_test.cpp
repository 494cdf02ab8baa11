// The HTTP front's threads together: event loops handing requests to the
// handler pool and taking the answers back, shared answers sent to many
// connections at once, the head deadline's thread shutting sockets, a stop
// while handlers still run, and verdicts on clients that come from another
// thread while the server stops.
#include <gtest/gtest.h>
#include <httplib.h>
#include <microhttpd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "api/handler_pool.h"
#include "api/http_server.h"
#include "api/json_response.h"
#include "support/child_process.h"
#include "support/forked.h"
#include "support/held_verdicts.h"
#include "support/raw_client.h"
#include "support/wait_until.h"

// The linker sends every call of the server to the library's resume here
// (--wrap, for this binary only), which holds it back when a test asks, as a
// loaded router may be slow to get to it: whatever resumes a connection must
// be done before the library is stopped, however late the resume lands.
namespace {
std::atomic<int> heldResumeMillis{0};
std::atomic<int> resumesHeld{0};
}  // namespace

extern "C" void __real_MHD_resume_connection(struct MHD_Connection* connection);

extern "C" void __wrap_MHD_resume_connection(struct MHD_Connection* connection) {
  if (const int ms = heldResumeMillis.load(); ms > 0) {
    ++resumesHeld;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  __real_MHD_resume_connection(connection);
}

namespace korb {
namespace {

using namespace std::chrono_literals;

TEST(HttpServerRace, ManyClientsOneSharedAnswerAndAStopMidRequest) {
  HandlerPool pool(4, 200ms);
  auto shared = std::make_shared<const std::string>(std::string(256 * 1024, 'n'));
  std::atomic<int> slowStarted{0};
  HttpLimits limits;
  limits.ioThreads = 2;
  limits.headDeadline = 300ms;
  limits.perAddress = 64;  // every client is 127.0.0.1
  HttpServer server(limits,
                    HttpServer::Callbacks{[](WebRequest& req, WebResponse& res) {
                                            if (req.path != "/forbidden") return true;
                                            jsonError(res, 401, "no");
                                            return false;
                                          },
                                          [&](const WebRequest& req, WebResponse& res) {
                                            if (req.path == "/slow") {
                                              ++slowStarted;
                                              std::this_thread::sleep_for(300ms);
                                            }
                                            if (req.path == "/shared")
                                              return res.setSharedContent(shared, "text/plain");
                                            res.setContent(req.body.empty() ? req.path : req.body, "text/plain");
                                          },
                                          nullptr},
                    pool);
  const int port = testing::freePortPair();
  ASSERT_TRUE(server.start("127.0.0.1", port));

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(10s);
      for (int k = 0; k < 10; ++k) {
        const std::string path = (k % 3 == 0) ? "/shared" : "/echo" + std::to_string(i);
        auto send = [&] { return (k % 2) ? c.Post(path, "body" + std::to_string(k), "text/plain") : c.Get(path); };
        // On a busy machine the short head deadline can shut a connection
        // before its head was read: the client sends again, as a browser
        // would. What counts is that every answer that comes is right.
        auto r = send();
        for (int again = 0; !r && again < 3; ++again) r = send();
        if (!r) continue;
        const std::string want = path == "/shared" ? *shared : (k % 2 ? "body" + std::to_string(k) : path);
        if (r->status == 200 && r->body == want) ++ok;
      }
      auto refused = c.Get("/forbidden");
      for (int again = 0; !refused && again < 3; ++again) refused = c.Get("/forbidden");
      if (refused && refused->status == 401) ++ok;
    });
  }
  // Connections that never send a whole head end at the deadline.
  std::thread idler([&] {
    for (int i = 0; i < 4; ++i) {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(2s);
      (void)c.Get("/echo");  // a whole request; the connection then idles
    }
  });
  for (auto& t : clients) t.join();
  idler.join();
  EXPECT_EQ(ok.load(), 16 * 11);

  // A stop while a handler runs waits for it and then closes its connection.
  std::thread slow([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5s);
    (void)c.Get("/slow");
  });
  ASSERT_TRUE(testing::waitUntil([&] { return slowStarted.load() != 0; }, 10s));
  pool.stop();
  server.stop();
  slow.join();
  EXPECT_FALSE(server.running());
}

// A long request whose client leaves while it waits for a thread is taken
// out of the queue and finished on the thread that noticed, apart from the
// pools: a stop must still not reach the library while that connection is
// suspended (the library aborts the process) or after it is gone. In a
// child, so that an abort is this test's failure alone.
TEST(HttpServerRace, AStopWaitsForTheResumeOfLongWorkWhoseClientLeft) {
  auto outcome = testing::runForked(nullptr, [] {
    HandlerPool pool(2, 30s);
    HandlerPool longPool(1, 30s, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    HttpServer::Callbacks cb;
    cb.serve = [&](const WebRequest&, WebResponse& res) {
      ++started;
      released.wait();
      jsonResponse(res, 200, nlohmann::json::object());
    };
    cb.workFor = [](const WebRequest&) { return WorkPlan{WorkLane::Long, {}}; };
    HttpLimits limits;
    limits.perAddress = 16;
    HttpServer server(limits, std::move(cb), pool, &longPool);
    const int port = testing::freePortPair();
    if (!server.start("127.0.0.1", port)) return std::string("no listener");
    const std::string request = "GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    testing::Client running(port);
    if (!running.send(request) || !testing::waitUntil([&] { return started.load() == 1; }, 5s))
      return std::string("the first request never ran");
    auto leaving = std::make_unique<testing::Client>(port);
    if (!leaving->send(request) || !testing::waitUntil([&] { return longPool.queued() == 1; }, 5s))
      return std::string("the second request was never queued");
    heldResumeMillis = 1000;
    leaving.reset();
    if (!testing::waitUntil([&] { return resumesHeld.load() == 1; }, 5s))
      return std::string("the queued request was never finished for its client");
    // The stop comes while that resume is held back; no other is.
    heldResumeMillis = 0;
    release.set_value();
    pool.stop();
    longPool.stop();
    server.stop();
    return std::string("stopped");
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, "stopped");
}

// Requests that wait for the verdict on their client are suspended: a stop
// resumes them first, however late the library gets to each resume (it
// aborts on a stop that meets a suspended connection), and a verdict that
// comes at the same moment from the judge's thread, or after the stop,
// touches nothing of a request gone on already. In a child, so that an
// abort is this test's failure alone.
TEST(HttpServerRace, AStopResumesRequestsWaitingForTheirVerdict) {
  auto outcome = testing::runForked(
      nullptr,
      [] {
        for (int round = 0; round < 20; ++round) {
          HandlerPool pool(2, 30s);
          testing::HeldVerdicts judge;
          HttpServer::Callbacks cb;
          cb.serve = [](const WebRequest&, WebResponse& res) { jsonResponse(res, 200, nlohmann::json::object()); };
          cb.peers = &judge;
          HttpLimits limits;
          limits.ioThreads = 2;
          limits.perAddress = 16;
          HttpServer server(limits, std::move(cb), pool);
          const int port = testing::freePortPair();
          if (!server.start("127.0.0.1", port)) return std::string("no listener");
          std::vector<std::unique_ptr<testing::Client>> clients;
          for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<testing::Client>(port));
            if (!clients.back()->send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::string("no send");
          }
          if (!testing::waitUntil([&] { return judge.waits() == 4; }, 5s)) return std::string("no request waited");
          // Odd rounds: the judge answers while the server stops.
          std::thread giver;
          if (round % 2) giver = std::thread([&] { judge.give(Peer::Trusted); });
          heldResumeMillis = 20;
          pool.stop();
          server.stop();
          heldResumeMillis = 0;
          if (giver.joinable()) giver.join();
          judge.give(Peer::Trusted);
        }
        return std::string("stopped");
      },
      120s);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, "stopped");
}

}  // namespace
}  // namespace korb
