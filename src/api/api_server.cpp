#include "api/api_server.h"

#include <httplib.h>

#include <cerrno>

#include "base/files.h"
#include "core/app/app.h"
#include "core/system/logger.h"

namespace korb {

namespace {

Error listenError(int port, int err) { return Error(strf("listen tcp 0.0.0.0:%d: bind: %s", port, errnoText(err))); }

}  // namespace

APIServer::APIServer(App& app, int port)
    : app_(app),
      port_(port == 0 ? 9080 : port),
      api_(std::make_unique<httplib::Server>()),
      mobile_(std::make_unique<httplib::Server>()) {}

APIServer::~APIServer() {
  Stop();
  if (mobileThread_.joinable()) mobileThread_.join();
}

std::unique_ptr<APIServer> NewAPIServer(App& app, int port) { return std::make_unique<APIServer>(app, port); }

void APIServer::Start() {
  started_ = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{finished_};
  if (auto* sharing = app_.sharing()) sharing->Start();
  KLOG("[API] API 服务启动: http://%s", strf("0.0.0.0:%d", port_));
  mobileStarted_ = true;
  mobileThread_ = std::thread([this] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } mdone{mobileFinished_};
    int mport = port_ + 1;
    errno = 0;
    if (!mobile_->bind_to_port("0.0.0.0", mport)) {
      if (!stopping_) KLOG("[API] 移动端页面监听失败: %v", listenError(mport, errno));
      return;
    }
    if (!stopping_) mobile_->listen_after_bind();
  });
  errno = 0;
  bool ok = api_->bind_to_port("0.0.0.0", port_);
  int err = errno;
  if (ok && !stopping_) {
    ok = api_->listen_after_bind();
  }
  if (!stopping_) {
    KLOG("[API] 启动失败: %v", ok ? Error("http: Server closed") : listenError(port_, err));
    if (auto* sharing = app_.sharing()) sharing->Close();
  }
}

void APIServer::Stop() {
  stopping_ = true;
  // A stop can land between bind and listen, when the server does not yet
  // count as running and ignores it: repeat until Start has returned.
  for (int i = 0; i < 300; ++i) {
    api_->stop();
    mobile_->stop();
    bool apiDone = !started_ || finished_;
    bool mobileDone = !mobileStarted_ || mobileFinished_;
    if (apiDone && mobileDone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace korb
