// One HTTP exchange whose answer body is held in memory only up to a cap:
// a longer body (declared or as it arrives) ends the transfer with an error
// before anything beyond the cap is allocated, and a declared length within
// the cap is allocated once.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace korb {

struct CappedAnswer {
  long status = 0;
  std::string body;  // only for status 200; other answers' bodies are not read
};

// The detail on the error of an answer longer than the cap.
struct AnswerTooLarge {};

// The error text names the request's URL as given; callers that must not
// show it pass the error through their own filter.
// With decoded, gzip and deflate are asked for and decoded as the body
// arrives; the cap then counts the decoded bytes, so a small compressed
// answer cannot expand past it.
Result<CappedAnswer> sendCapped(const HttpClient& client, const HttpRequest& req, int64_t cap, bool decoded = false);

}  // namespace korb
