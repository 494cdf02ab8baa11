/*
 * Runs korb-share as a child process and checks that its channel really carries traffic. A node
 * start first opens the health endpoint, whose port goes into the client configuration, then picks
 * a probe port, and then spawns the process with that configuration on standard input. The spawn
 * returns only once the probe port takes connections. From then on probe() asks for the share's
 * path through that port and accepts nothing but the token made for this start.
 */
#include "network_sharing/sharing_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/command.h"
#include "base/http_client.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/tcp_dial.h"
#include "core/system/logger.h"
#include "network_sharing/network_sharing_service.h"
#include "network_sharing/sharing_configs.h"

namespace korb {

namespace {

constexpr int kReadyTries = 30;
constexpr auto kReadyDial = std::chrono::milliseconds(100);
constexpr auto kReadyPause = std::chrono::milliseconds(100);
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr size_t kProbeBodyLimit = 129;
constexpr size_t kLoggedTail = 2048;

}  // namespace

// Dropping the last shared_ptr ends the process, so no owner has to call stop() first.
SharingWorker::~SharingWorker() { stop(); }

std::string SharingWorker::outputTail() const {
  std::string all = output_ ? output_->String() : std::string();
  // The front is cut, since the end of the output is the part that tells why the process failed.
  if (all.size() > kLoggedTail) all.erase(0, all.size() - kLoggedTail);
  return std::string(trimASCIISpace(all));
}

bool SharingWorker::probe(const StopSignal* cancel) const {
  if (!running()) return false;
  HttpClientOptions o;
  o.timeout = kProbeTimeout;
  o.followRedirects = false;  // and no proxy: "" is a direct connection
  HttpClient client(o);
  HttpRequest req;
  req.url = strf("http://127.0.0.1:%d/%s", probePort_, share_.uuid);
  req.headers = {{"Host", sharingHealthDomain(share_)}};
  req.cancel = cancel;
  long status = 0;
  std::string body;
  HttpBodySink sink;
  sink.onStart = [&](long s, int64_t) {
    status = s;
    return true;
  };
  sink.onChunk = [&](std::string_view chunk) -> Status {
    // Only the room left is copied: with 100 bytes held, a 50-byte chunk adds 29 and the body
    // stands at 129. The failure then ends the transfer, so an endless answer cannot fill memory.
    body.append(chunk.substr(0, kProbeBodyLimit - std::min(kProbeBodyLimit, body.size())));
    if (body.size() >= kProbeBodyLimit) return fail("enough");
    return {};
  };
  auto res = client.stream(req, sink);
  // A body cut at the limit is longer than any token.
  if (body.size() >= kProbeBodyLimit) return false;
  // The process is checked again because it may have exited during the request, and an answer from
  // a dead worker must not count.
  return res && status == 200 && body == token_ && running();
}

// Either part may be absent: a failed start has no process_, and a worker without a health
// endpoint has no health_. The destructor calls this again after an explicit stop, so both calls
// must bear repeating.
void SharingWorker::stop() {
  if (process_) process_->stop();
  if (health_) health_->close();
}

std::vector<std::string> sharingWorkerEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& e : env) {
    // Only the text before "=" is compared, so "HTTP_PROXY=x" is dropped while a variable that
    // merely has a proxy address as its value passes.
    const std::string name = asciiLower(cutBefore(e, "="));
    if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy") continue;
    out.push_back(e);
  }
  return out;
}

Result<int> sharingFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(strf("listen tcp4 127.0.0.1:0: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  int err = 0;
  // The zeroed sin_port asks the kernel to choose a port, and getsockname reads the choice back
  // into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    // Saved now because close() below may overwrite errno.
    err = errno;
  }
  ::close(fd);
  if (port == 0) return fail(strf("listen tcp4 127.0.0.1:0: %s", std::strerror(err)));
  return port;
}

Status checkSharingCore(const Env& env, const std::string& path, const StopSignal* cancel) {
  Command cmd;
  cmd.argv = {path, "version"};
  cmd.timeout = std::chrono::seconds(5);
  cmd.cancel = cancel;
  auto ran = env.commands().run(cmd);
  // A command that cannot run, a failing exit and a version that is too old or unreadable all end
  // in the same message.
  if (ran && ran->ok() && supportsSharingVersion(ran->out)) return {};
  return fail(strf("缺少 Xray %s 共享组件，请安装包含共享组件的完整 Korb 包", "26.3.27"));
}

Result<std::shared_ptr<SharingWorker>> spawnSharingWorker(const Env& env, const std::string& core,
                                                          const nlohmann::json& config, int probePort,
                                                          const StopSignal* cancel) {
  auto worker = std::make_shared<SharingWorker>();
  worker->output_ = std::make_shared<LogTail>();
  worker->probePort_ = probePort;
  EngineCommand cmd;
  cmd.path = core;
  cmd.args = {"run", "-c", "stdin:"};
  cmd.env = sharingWorkerEnvironment(currentEnvironment());
  cmd.output = worker->output_;
  cmd.input = config.dump();
  cmd.reportUnexpectedExit = false;
  auto proc = startEngineProcess(env, std::move(cmd), "korb-share");
  if (!proc) return fail(Error("无法启动共享组件").setCause(proc.error()));
  worker->process_ = *proc;
  const std::string addr = strf("127.0.0.1:%d", probePort);
  for (int i = 0; i < kReadyTries; ++i) {
    // Checked before each dial, so a process that exits at once ends the wait instead of using up
    // all 30 tries.
    if (!worker->running() || (cancel && cancel->stopped())) break;
    if (dialTCP(addr, kReadyDial, cancel)) return worker;
    // With a signal, the pause can be cut short and a true result leaves the loop. Without one,
    // the comma expression sleeps and yields false, so the loop goes on.
    if (cancel ? cancel->waitFor(kReadyPause) : (std::this_thread::sleep_for(kReadyPause), false)) break;
  }
  worker->stop();
  // What korb-share said goes along, for the log.
  Error e("共享组件启动失败，请检查出口网卡及系统权限");
  if (std::string tail = worker->outputTail(); !tail.empty()) e.setCause(Error(std::move(tail)));
  return fail(std::move(e));
}

Result<std::shared_ptr<SharingWorker>> startSharingNodeWorker(
    const Env& env, const std::string& core, const SelfHostedServer& server, const SelfHostedNetworkShare& share,
    const SharingEgress& egress, const std::vector<std::string>& lanNetworks, const StopSignal* cancel) {
  // A new token for each start means that an answer left over from an earlier worker cannot pass
  // this worker's probe.
  auto token = randomSelfHostedUUID();
  if (!token) return fail(token.error());
  // The path must equal the one probe() requests, "/" followed by the share's UUID.
  auto health = SharingHealthServer::start("/" + share.uuid, *token);
  if (!health) return fail(health.error());
  auto probePort = sharingFreePort();
  if (!probePort) return fail(probePort.error());
  const nlohmann::json config =
      buildSharingClientConfig(server, share, egress, lanNetworks, (*health)->port(), *probePort);
  // The health endpoint, share and token are moved in only after the spawn succeeds, but before
  // the caller gets the worker. Until then probe() would lack the path and token it compares.
  auto worker = spawnSharingWorker(env, core, config, *probePort, cancel);
  if (!worker) return fail(worker.error());
  (*worker)->health_ = std::move(*health);
  (*worker)->share_ = share;
  (*worker)->token_ = std::move(*token);
  return worker;
}

}  // namespace korb
