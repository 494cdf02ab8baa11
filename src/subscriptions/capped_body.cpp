/*
 * Streams one HTTP answer into memory, testing the cap against the declared length before
 * reserving and against the running total before each append.
 */
#include "subscriptions/capped_body.h"

namespace korb {

Result<CappedAnswer> sendCapped(const HttpClient& client, const HttpRequest& req, int64_t cap, bool decoded) {
  CappedAnswer answer;
  bool tooLarge = false;
  HttpBodySink sink;
  sink.decoded = decoded;
  sink.onStart = [&](long status, int64_t length) {
    answer.status = status;
    if (status != 200) return false;
    if (length > cap) {
      tooLarge = true;
      return false;
    }
    if (length > 0) answer.body.reserve(static_cast<size_t>(length));
    return true;
  };
  sink.onChunk = [&](std::string_view chunk) -> Status {
    // With a cap of 10 and 8 bytes held, a chunk of 2 still fits and one of 3 ends the transfer.
    if (static_cast<int64_t>(answer.body.size() + chunk.size()) > cap) {
      tooLarge = true;
      return fail("too large");
    }
    answer.body.append(chunk);
    return {};
  };
  auto resp = client.stream(req, sink);
  // Tested before resp, so that a stop made by the callbacks is reported as the cap.
  if (tooLarge) {
    std::string verb = req.method == "GET" ? "Get" : req.method;
    return fail(Error(strf("%s \"%s\": 响应内容超过 %d 字节上限", verb, req.url, cap)).withDetail(AnswerTooLarge{}));
  }
  if (!resp) return fail(resp.error());
  answer.status = resp->status;
  return answer;
}

}  // namespace korb
