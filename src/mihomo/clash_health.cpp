// Runtime health of a running mihomo and its in-place reload, through the
// engine's controller and its mixed listener.
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/strf.h"
#include "core/system/logger.h"
#include "mihomo/clash_manager.h"
#include "mihomo/controller_client.h"

namespace korb {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeWindow = 6s;
constexpr auto kWANWindow = 4s;
constexpr auto kProbeConnectTimeout = 4s;
constexpr size_t kDNSAnswerLimit = 16384;
constexpr size_t kWebProbeLimit = 32768;

// A context that ends at the caller's deadline or after limit, whichever is
// first, and shares the caller's cancel signal.
CallContext narrowed(const CallContext& ctx, std::chrono::milliseconds limit) {
  CallContext out = ctx;
  out.deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + limit);
  return out;
}

HttpClientOptions probeOptions(const CallContext& ctx, std::string proxy, bool followRedirects, size_t maxBody) {
  HttpClientOptions o;
  o.timeout = std::max(ctx.remaining(), std::chrono::milliseconds(1));
  o.connectTimeout = kProbeConnectTimeout;
  o.proxy = std::move(proxy);
  o.followRedirects = followRedirects;
  o.maxBody = maxBody;
  return o;
}

// Healthy when the page answers 200 or 204 with exactly the expected number
// of bytes; a longer body fails the request at the limit.
bool probeHealthURL(const CallContext& ctx, const HttpClientOptions& opts, const std::string& url, size_t expected) {
  if (ctx.done()) return false;
  HttpClientOptions o = opts;
  o.timeout = std::max(ctx.remaining(), std::chrono::milliseconds(1));
  HttpRequest req{"GET", url, {}, {}};
  req.cancel = ctx.cancel;
  auto resp = HttpClient(o).send(req);
  if (!resp) return false;
  if (resp->status != 200 && resp->status != 204) return false;
  return resp->body.size() == expected;
}

}  // namespace

bool ClashManager::checkFreshDNS(const CallContext& ctx) {
  const ClashProxyConfig clash = cfg_->get()->clash;
  // A name never asked before, so no cached answer can stand in for the
  // resolver.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string name = strf("korb-health-%d.%s", ns, deps_.probes.dnsDomain);
  auto resp = mihomo::controllerRequest(clash, ctx, "GET", "/dns/query?name=" + name + "&type=A", std::nullopt,
                                        kDNSAnswerLimit);
  if (!resp || resp->status != 200) return false;
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) { return depth > 1 || key == "Status"; };
  auto doc = jsonf::readText(resp->body, o);
  if (!doc || !doc->is_object()) return false;
  auto status = doc->find("Status");
  if (status == doc->end() || !status->is_number_integer()) return false;
  const int64_t code = status->get<int64_t>();
  return code == 0 || code == 3;  // an answer, or "no such name": the resolver works
}

RuntimeHealthResult ClashManager::CheckRuntimeHealth(const CallContext& ctx) {
  const CallContext probeCtx = narrowed(ctx, kProbeWindow);
  const int32_t mixedPort = cfg_->get()->clash.mixedPort;
  const HttpClientOptions viaEngine =
      probeOptions(probeCtx, strf("http://127.0.0.1:%d", static_cast<int64_t>(mixedPort)), false, kWebProbeLimit);
  const ClashHealthProbes probes = deps_.probes;

  // Three probes at once; each ends by the probe deadline, and all three
  // are collected before the answer.
  auto dns = std::async(std::launch::async, [&] { return checkFreshDNS(probeCtx); });
  auto pageA =
      std::async(std::launch::async, [&] { return probeHealthURL(probeCtx, viaEngine, probes.generate204, 0); });
  auto pageB = std::async(std::launch::async,
                          [&] { return probeHealthURL(probeCtx, viaEngine, probes.download, probes.downloadBytes); });
  RuntimeHealthResult out;
  out.dns = dns.get();
  const bool a = pageA.get();
  const bool b = pageB.get();
  out.proxy = a || b;
  auto cancelled = [&] { return ctx.cancel && ctx.cancel->stopped(); };
  if (cancelled()) return {};
  if (out.healthy()) return out;

  const CallContext wanCtx = narrowed(ctx, kWANWindow);
  if (!wanCtx.done()) {
    HttpRequest req{"GET", probes.wan, {}, {}};
    req.cancel = wanCtx.cancel;
    // Whether an answer arrives is all that counts: the body stays unread.
    HttpBodySink unread{.onStart = [](long, int64_t) { return false; }, .onChunk = {}};
    auto resp = HttpClient(probeOptions(wanCtx, "", true, 0)).stream(req, unread);
    out.wan = resp && resp->status >= 200 && resp->status <= 399;
  }
  if (cancelled()) return {};
  return out;
}

Status ClashManager::ReloadRuntime(const CallContext& ctx) {
  const ClashProxyConfig clash = cfg_->get()->clash;
  auto text = readFile(deps_.env->fixed(clash.configPath));
  if (!text) return fail("read core configuration failed");
  std::string body;
  try {
    body = nlohmann::json{{"payload", *text}}.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("encode core configuration failed");
  }
  auto put = mihomo::controllerRequest(clash, ctx, "PUT", "/configs?force=true", std::move(body), 64 << 10);
  if (!put) return fail("reload controller request failed");
  if (put->status != 204) return fail(strf("reload controller HTTP %d", static_cast<int64_t>(put->status)));
  auto del = mihomo::controllerRequest(clash, ctx, "DELETE", "/connections", std::nullopt, 64 << 10);
  if (!del) return fail("close stale connections failed");
  if (del->status >= 300) return fail(strf("close connections HTTP %d", static_cast<int64_t>(del->status)));
  resetConnStats();
  return {};
}

}  // namespace korb
