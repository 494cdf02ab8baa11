// What an operation on a server waits on until its point of no return: the
// service's shut-down and, where its caller gives one, the caller's own
// cancel (the page that asked has gone). Work nobody waits for any more
// would hold the server's lock and a long-work thread for the whole
// time-out of a host that never answers. A change on the server that has
// begun never hears it: the server keeps a whole configuration, and the
// record is brought in line with it.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "self_hosted/self_hosted_service.h"

namespace korb {

SelfHostedAnswer selfHostedError(int status, std::string_view text);

// The detail of the error of a step that ended because its work was
// cancelled: nothing failed on the server, and nothing there was changed.
struct SelfHostedCancelled {};

class SelfHostedWork {
 public:
  SelfHostedWork(const StopSignal& service, const StopSignal* caller)
      : service_(service), serviceLink_(service, signal_) {
    if (caller) callerLink_.emplace(*caller, signal_);
  }
  SelfHostedWork(const SelfHostedWork&) = delete;
  SelfHostedWork& operator=(const SelfHostedWork&) = delete;

  // For the dial and the remote commands before the point of no return.
  const StopSignal* signal() const { return &signal_; }
  bool cancelled() const { return signal_.stopped(); }
  // What cancelled work ends with: the error of its step, and its answer.
  Error cancelledError() const { return Error(cancelledText()).withDetail(SelfHostedCancelled{}); }
  SelfHostedAnswer cancelledAnswer() const { return selfHostedError(503, cancelledText()); }
  // A step before the point of no return failed: its answer is status and
  // text, or, once the work was cancelled, the cancel's own answer, as no
  // failure of the server is known then.
  SelfHostedAnswer refused(int status, std::string_view text) const {
    return cancelled() ? cancelledAnswer() : selfHostedError(status, text);
  }

 private:
  const char* cancelledText() const { return service_.stopped() ? "服务正在停止" : "请求已取消"; }

  const StopSignal& service_;
  StopSignal signal_;
  StopLink serviceLink_;
  std::optional<StopLink> callerLink_;
};

}  // namespace korb
