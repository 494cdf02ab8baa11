#include "api/answer_cache.h"

namespace korb {

std::shared_ptr<const std::string> AnswerCache::get(uint64_t generation, const std::function<std::string()>& build) {
  auto cached = [&]() -> std::shared_ptr<const std::string> {
    std::lock_guard lk(mu_);
    return text_ && generation_ == generation ? text_ : nullptr;
  };
  if (auto text = cached()) return text;
  std::lock_guard building(buildMu_);
  if (auto text = cached()) return text;  // another request built it meanwhile
  // Built after generation was read, so the text is at least that new; a
  // change during the build shows as a newer generation at the next request.
  auto text = std::make_shared<const std::string>(build());
  std::lock_guard lk(mu_);
  generation_ = generation;
  text_ = text;
  return text;
}

void sharedJSONResponse(WebResponse& res, int status, std::shared_ptr<const std::string> text) {
  res.status = status;
  res.setSharedContent(std::move(text), "application/json");
}

}  // namespace korb
