// The self-hosted servers as the rest of the service sees them: the web
// API's operations on server records, their deploys and their links, the
// node-delete hook and the sharing channel of a server, and what the servers
// need of network sharing (which lends this router's exit to them). The
// servers' records, remote steps and locks stay inside the folder.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/remote_runner.h"
#include "core/store/records.h"

namespace korb {

class Store;

// An answer of the API: its status and JSON body.
struct SelfHostedAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

struct SelfHostedSSHDial {
  std::unique_ptr<RemoteRunner> client;  // null on failure
  // The host key's "SHA256:…" fingerprint as the dial saw it: also when the
  // dial failed after the key exchange (a changed key, a refused login);
  // empty when it failed before.
  std::string fingerprint;
  std::optional<Error> error;
};

// Dials address ("host:port", "[v6]:port") with the record's user, login
// and pinned host key (host_key_fingerprint; empty accepts any key, which
// the caller then pins). cancel (shut-down) ends the dial at once.
SelfHostedSSHDial dialSelfHostedSSHAt(const SelfHostedServer& server, const std::string& address,
                                      const StopSignal* cancel = nullptr);

// Another way to a server's SSH port than the direct one. The client a
// route hands out behaves like a direct one; whatever the route keeps
// running for it ends when the client is dropped.
class SelfHostedSSHRoute {
 public:
  virtual ~SelfHostedSSHRoute() = default;
  // The dial through the route, with the record's login and pin; nullopt
  // when the route is not in use now, and the server is dialled directly.
  virtual std::optional<SelfHostedSSHDial> dial(const SelfHostedServer& server, const StopSignal* cancel) = 0;
};

// Network sharing as the servers use it: the SSH route while sharing is on,
// each server's channel, and whether a link may leave through this router.
class SelfHostedSharing : public SelfHostedSSHRoute {
 public:
  struct State {
    bool enabled = false;
    std::vector<int32_t> servers;  // the servers whose channel is on, in order
    std::string deviceId;
    std::string deviceName;
  };
  virtual State sharingStatus() const = 0;
  // The status report the sharing page reads.
  virtual nlohmann::ordered_json statusJSON() const = 0;
  // The server's channel on (listed last) or off.
  virtual Status setNode(int32_t serverId, bool enabled) = 0;
  // The server's channel is this router's and up now: links may be bound to
  // this router's exit.
  virtual bool canUse(int32_t serverId, std::string_view deviceId) const = 0;
};

// The largest body the certificate check reads (a chain, a key and their
// base64 overhead).
inline constexpr size_t kCertificateCheckBodyLimit = 786432;

// The installer a deploy runs, pinned by its digest.
struct SelfHostedInstaller {
  std::string url;
  std::string sha256;
};
SelfHostedInstaller defaultSelfHostedInstaller();

struct SelfHostedServiceOptions {
  Store* store = nullptr;                // outlives the service
  EnvPtr env;                            // the clock
  SelfHostedSharing* sharing = nullptr;  // the SSH route and the channel switch; none: direct
  SelfHostedInstaller installer = defaultSelfHostedInstaller();
};

// Every operation that talks to a server holds that server's lock for its
// whole run and answers 409 at once when another one holds it. One that
// takes a cancel ends its waits on the server when it fires (its caller
// has given up: the page that asked has gone), as at shut-down, until a
// change on the server has begun; from there it runs to its end. Work cut
// short so records no failure (nothing failed on the server) and answers
// 503 "请求已取消", or "服务正在停止" at shut-down.
class SelfHostedService {
 public:
  virtual ~SelfHostedService() = default;

  // GET "/api/self-hosted/servers".
  virtual SelfHostedAnswer list() const = 0;
  // POST and PUT with the decoded request body (null when it could not be
  // read), DELETE with the query values.
  virtual SelfHostedAnswer add(const nlohmann::json* body) = 0;
  virtual SelfHostedAnswer update(const nlohmann::json* body) = 0;
  virtual SelfHostedAnswer remove(std::optional<int32_t> id, std::string_view deleteLinks,
                                  const StopSignal* cancel = nullptr) = 0;
  // GET "/api/self-hosted/log".
  virtual SelfHostedAnswer log(std::optional<int32_t> id) const = 0;
  // POST "/api/self-hosted/test".
  virtual SelfHostedAnswer test(std::optional<int32_t> id, const StopSignal* cancel = nullptr) = 0;
  // POST "/api/self-hosted/deploy": marks the record and starts the deploy
  // task.
  virtual SelfHostedAnswer deploy(std::optional<int32_t> id) = 0;
  // POST "/api/self-hosted/generate": a new account on the server, its
  // link in the record and a node made from it.
  virtual SelfHostedAnswer generate(const nlohmann::json* body, const StopSignal* cancel = nullptr) = 0;
  // "/api/self-hosted/links": rename, switch, import again (PUT, POST) or
  // delete (DELETE) one link.
  virtual SelfHostedAnswer links(std::string_view method, const nlohmann::json* body,
                                 const StopSignal* cancel = nullptr) = 0;
  // POST "/api/self-hosted/certificate/check" with the decoded request
  // body: the uploaded pair checked on the router, a stored server's pair
  // where the request sends none. Changes nothing.
  virtual SelfHostedAnswer checkCertificate(const nlohmann::json& body) const = 0;
  // PUT "/api/network-sharing/node": the server's sharing channel on or off.
  // Answers the sharing status on success.
  virtual SelfHostedAnswer setSharingChannel(int32_t serverId, bool enabled, const StopSignal* cancel = nullptr) = 0;

  // The node-delete hook: when a link refers to the node, its account is
  // deleted on the server with the node. handled false: no link refers to
  // it and the caller deletes the node itself.
  struct NodeDelete {
    bool handled = false;
    std::optional<Error> error;
    int status = 500;  // the answer's status with an error
  };
  virtual NodeDelete removeLinkByNodeID(int32_t nodeId, const StopSignal* cancel = nullptr) = 0;

  // Shut-down: running commands end, each deploy stops between steps (its
  // record marked as interrupted; an apply that has begun is left to finish,
  // so the server keeps a whole configuration), and the tasks are joined.
  virtual void shutdown() = 0;
};

std::unique_ptr<SelfHostedService> newSelfHostedService(SelfHostedServiceOptions options);

}  // namespace korb
