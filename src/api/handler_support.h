// Small steps the resource handlers share.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/web_request.h"
#include "base/clock.h"
#include "base/error.h"

namespace korb {

// What long work waits on: fires when the service stops or when the
// request's client has gone (where the server watches for that), so work
// nobody waits for any more gives its thread back.
class RequestStop {
 public:
  RequestStop(const StopSignal& service, const WebRequest& req) : service_(service, signal_) {
    if (req.gone) client_.emplace(*req.gone, signal_);
  }
  const StopSignal& signal() const { return signal_; }

 private:
  StopSignal signal_;
  StopLink service_;
  std::optional<StopLink> client_;
};

// The answer to a store update that did not go through: 500 "保存失败: …"
// when data.json could not be written (the change was taken back), else
// refusedStatus with the change's own text.
void answerFailedUpdate(WebResponse& res, const Error& err, int refusedStatus);

// The answer of a route whose apply did not go through: 409 with the
// error's text when another apply held the engine (the text says whether
// the change waits or was not made), else 500 with prefix and the text.
void answerFailedApply(WebResponse& res, const Error& err, std::string_view prefix);
// 200 with answer, and beside it the "notice" of a start (what the running
// engine does without) when there is one.
void answerApplied(WebResponse& res, nlohmann::json answer, std::string notice);

// A list of records as JSON values, in list order (keys in record order).
template <class T>
nlohmann::ordered_json recordList(const std::vector<T>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(records.size());
  for (const T& r : records) out.push_back(r);
  return out;
}

}  // namespace korb
