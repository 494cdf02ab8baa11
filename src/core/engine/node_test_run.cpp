#include "core/engine/node_test_run.h"

#include <unistd.h>

#include "base/http_client.h"
#include "core/system/node_test_utils.h"

namespace korb {

NodeTestRun::~NodeTestRun() {
  stop(process_);
  ::unlink(configFile_.c_str());
}

Status NodeTestRun::waitListening(const std::string& addr, std::chrono::milliseconds timeout,
                                  const StopSignal* cancel) {
  if (!process_) return fail("测试内核未启动");
  return waitForProcessTCPReady(process_->done(), addr, timeout, cancel);
}

ExitProbe probeExitThrough(const std::string& proxy, std::chrono::seconds timeout,
                           const std::vector<std::string>& endpoints, const StopSignal* cancel) {
  HttpClientOptions opts;
  opts.proxy = proxy;
  opts.timeout = timeout;
  HttpClient client(opts);
  const auto begin = std::chrono::steady_clock::now();
  auto ip = fetchTestExitIP(client, endpoints, cancel);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  return {std::move(ip), latency};
}

}  // namespace korb
