// Small steps the resource handlers share.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/error.h"

namespace korb {

class WebResponse;

// The answer to a store update that did not go through: 500 "保存失败: …"
// when data.json could not be written (the change was taken back), else
// refusedStatus with the change's own text.
void answerFailedUpdate(WebResponse& res, const Error& err, int refusedStatus);

// A list of records as JSON values, in list order (keys in record order).
template <class T>
nlohmann::ordered_json recordList(const std::vector<T>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(records.size());
  for (const T& r : records) out.push_back(r);
  return out;
}

}  // namespace korb
