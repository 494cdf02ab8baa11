#include "subscriptions/center_client.h"

namespace korb {

CenterClient NewCenterClient(const std::string& centerURL) {
  HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(15);
  return CenterClient(centerURL, "", opts);
}

Result<CenterReply> CenterClient::ProxyGet(std::string_view path) const {
  HttpRequest req{"GET", urlFor(path), {{"X-Device-Token", deviceToken_}}, {}};
  auto res = http_.send(req);
  if (!res) return fail(sanitizeError(errorf("请求失败: %w", res.error())));
  return CenterReply{res->status, std::move(res->body)};
}

Error CenterClient::sanitizeError(const Error& err) const {
  std::string text = err.message();
  if (!baseURL_.empty()) {
    for (size_t at = text.find(baseURL_); at != std::string::npos; at = text.find(baseURL_, at)) {
      text.erase(at, baseURL_.size());
    }
  }
  return Error(std::move(text));
}

}  // namespace korb
