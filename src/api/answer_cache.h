// The text of a long answer, kept while the store does not change. Many
// pages poll the same list; without it every request would write the whole
// list again and hold its own copy of the text until it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/web_request.h"

namespace korb {

class AnswerCache {
 public:
  // The text made at generation, from the cache or from build (run by one
  // request at a time, so a change does not start a build per request).
  std::shared_ptr<const std::string> get(uint64_t generation, const std::function<std::string()>& build);

 private:
  std::mutex buildMu_;  // held while one request builds
  std::mutex mu_;       // guards the two fields below only
  uint64_t generation_ = 0;
  std::shared_ptr<const std::string> text_;
};

// Sends text (a JSON answer with its newline) without copying it.
void sharedJSONResponse(WebResponse& res, int status, std::shared_ptr<const std::string> text);

}  // namespace korb
