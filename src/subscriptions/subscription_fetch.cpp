#include "subscriptions/subscription_fetch.h"

#include <algorithm>
#include <optional>

#include "base/http_client.h"
#include "base/strings.h"
#include "core/app/config.h"
#include "core/links/link_url.h"
#include "core/store/store.h"
#include "core/system/logger.h"
#include "subscriptions/capped_body.h"
#include "subscriptions/subscription_url.h"

namespace korb {

namespace {

// What one attempt gave.
struct Attempt {
  long status = 0;
  std::string body;
  std::optional<Error> error;
  bool ok() const { return !error && status == 200 && !body.empty(); }
};

struct Fetch {
  std::string_view url;
  const SubscriptionFetchOptions& opts;
  const CallContext& ctx;
  // Set for the center's free-subscription URLs.
  std::optional<FreeSubscriptionCredentials> free;

  HttpClient client(const std::string& proxy) const {
    HttpClientOptions o;
    o.timeout = std::min<std::chrono::milliseconds>(opts.attemptTimeout, ctx.remaining());
    if (o.timeout.count() <= 0) o.timeout = std::chrono::milliseconds(1);
    o.proxy = proxy;
    o.caFile = opts.caFile;
    return HttpClient(o);
  }

  // The error with the URL's secrets taken out of its text; the cause is
  // dropped, since its text would carry them.
  Error hidden(const Error& e) const { return Error(hideSubscriptionSecrets(e.message(), url)); }

  Attempt run(const HttpClient& c) const {
    Attempt a;
    if (free) {
      auto u = parseURL(url);
      auto body =
          freeSecureFetch(ctx, c, "https://" + u->host, "verified", free->keyId, free->clientKey, opts.exchange);
      if (!body) {
        a.error = body.error();
        return a;
      }
      a.status = 200;
      a.body = std::move(*body);
      return a;
    }
    HttpRequest req;
    req.url = std::string(url);
    req.headers = {{"User-Agent", kSubscriptionUserAgent}};
    req.cancel = ctx.cancel;
    // Providers compress, some whether asked or not.
    auto answer = sendCapped(c, req, kSubscriptionMaxBody, true);
    if (!answer) {
      a.error = hidden(answer.error());
      return a;
    }
    a.status = answer->status;
    a.body = std::move(answer->body);
    return a;
  }
};

Error fetchFailure(const Attempt& a) {
  if (a.error) return Error(strf("获取失败: %v", *a.error));
  return Error(strf("获取失败: HTTP %d", static_cast<int64_t>(a.status)));
}

}  // namespace

SubscriptionFetchOptions SubscriptionFetchOptions::fromConfig(const Config& cfg, const Env& env) {
  SubscriptionFetchOptions o;
  const std::string& caFile = cfg.downloads.caFile;
  if (!caFile.empty()) o.caFile = env.fixed(caFile);
  o.freeKey = FreeSubscriptionKeySource::fromConfig(cfg, env);
  o.exchange = freeExchangeOptionsFromEnvironment();
  return o;
}

Result<std::string> fetchSubscriptionURL(const Store* store, std::string_view url, const SubscriptionFetchOptions& opts,
                                         const CallContext& ctx) {
  Fetch f{trimSpace(url), opts, ctx, std::nullopt};
  // curl reads the URL up to a NUL, so what would be fetched is not what
  // is stored; the other control characters have no place in one either.
  if (!isCleanOutsideText(f.url, OutsideText::Value)) {
    return fail("获取失败: net/url: invalid control character in URL");
  }
  if (isManagedFreeURI(f.url, opts.exchange)) {
    auto creds = loadFreeSubscriptionCredentials(opts.freeKey);
    if (!creds) {
      // Without the key no attempt can succeed, through a proxy or not.
      KLOG("[订阅] 免费订阅密钥未配置，无法获取 %s: %v", redactSubscriptionURL(f.url), creds.error());
      return fail(strf("获取失败: %s", kFreeAuthUnavailable));
    }
    f.free = std::move(*creds);
  }

  Attempt first = f.run(f.client(""));
  if (first.ok()) return std::move(first.body);
  Attempt* last = &first;

  Attempt second;
  const HttpProxy lan = store ? store->GetHttpProxy() : HttpProxy{};
  // A fetch cut short by shut-down (or out of time) starts nothing more.
  if (lan.enabled && lan.port > 0 && !ctx.done()) {
    const std::string proxy = strf("http://127.0.0.1:%d", lan.port);
    KLOG("[订阅] 直连失败(code=%d, err=%v)，通过代理 %s 重试", static_cast<int64_t>(first.status),
         first.error ? first.error->message() : std::string("<nil>"), proxy);
    second = f.run(f.client(proxy));
    if (second.ok()) return std::move(second.body);
    last = &second;
  }
  return fail(fetchFailure(*last));
}

}  // namespace korb
