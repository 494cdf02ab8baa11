// The access gate of the API listener and the same-host check of both
// listeners, run on the request head before any body byte is read. A
// request the gate refuses gets its 401 or 302 before the same-host check
// runs, so such an answer carries no "Access-Control-" headers.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "api/access_gate.h"
#include "api/mobile_tokens.h"
#include "api/web_request.h"

namespace korb {

class Store;

// The body a request let in without credentials may bring: the phone's
// login (user name and password, well under 1 KiB) is the only such route
// that reads one, and anyone who reaches the port can send it.
inline constexpr size_t kOpenRequestMaxBody = 4 << 10;

class ApiGate {
 public:
  // trust says which names are the router's; which clients are its trusted
  // peers the listener says with each request (req.peer).
  ApiGate(Store& store, LuCITrust trust, const MobileTokenStore& tokens, int port)
      : store_(store), trust_(std::move(trust)), tokens_(tokens), port_(port) {}

  // The API listener's chain: access gate, then same-host check. True when
  // the request goes on to the route table (with what the check set in res);
  // req.admission says what let it in.
  bool apiListener(WebRequest& req, WebResponse& res);
  // The phone listener's chain: the same-host check alone.
  static bool phoneListener(WebRequest& req, WebResponse& res);

  // The access gate alone: true when the request may go on; otherwise the
  // 401 or 302 answer is in res.
  bool mobileAuthMiddleware(WebRequest& req, WebResponse& res);

 private:
  // Says once per Host and reason why a LuCI-style request was refused and
  // what would let it in.
  void logLuCIRefusal(LuCIVerdict verdict, const WebRequest& req);

  Store& store_;
  const LuCITrust trust_;
  const MobileTokenStore& tokens_;
  const int port_;
  std::mutex logMu_;
  std::set<std::string> refusalsLogged_;
};

}  // namespace korb
