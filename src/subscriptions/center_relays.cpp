// The center service's answers that the pages read through the service:
// the update offer for this build and the promotions.
#include "base/strf.h"
#include "core/links/link_url.h"
#include "subscriptions/center_client.h"
#include "subscriptions/center_envelope.h"
#include "subscriptions/subscription_service.h"

namespace korb {

namespace {

Result<CenterReply> centerGet(CenterClient* center, const std::string& path) {
  if (center) return center->ProxyGet(path);
  return NewCenterClient("").ProxyGet(path);
}

}  // namespace

Result<std::string> fetchUpdateOffer(CenterClient* center, std::string_view arch, std::string_view version,
                                     std::string_view format) {
  auto reply = centerGet(center, strf("/client/check-update?platform=openwrt&arch=%s&current_version=%s&format=%s",
                                      queryEscape(arch), queryEscape(version), queryEscape(format)));
  if (!reply) return fail(reply.error());
  // An error page is no update document, whatever its body says.
  if (reply->status < 200 || reply->status > 299) {
    return fail(strf("HTTP状态码: %d", static_cast<int64_t>(reply->status)));
  }
  std::string document = std::move(reply->body);
  if (auto env = readCenterEnvelope(document); env && env->code == 0 && env->data && !env->data->empty()) {
    document = std::string(*env->data);
  }
  return document;
}

Result<std::string> fetchPromotions(CenterClient* center, std::string_view locale) {
  auto reply = centerGet(center, "/client/promotions?platform=openwrt&locale=" +
                                     queryEscape(locale.empty() ? std::string_view("zh") : locale));
  if (!reply) return fail(reply.error());
  return unwrapCenterResponse(reply->body);
}

}  // namespace korb
