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

void sharedJSONResponse(httplib::Response& res, int status, std::shared_ptr<const std::string> text) {
  res.status = status;
  const size_t size = text->size();
  res.set_content_provider(size, "application/json", [text](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(text->data() + offset, length);
  });
}

}  // namespace korb
