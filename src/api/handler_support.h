// Small steps the resource handlers share.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace korb {

class Store;

// Saves the store for a handler whose answer does not depend on the write:
// a failure is logged and the change stays in memory until the next save.
void saveStore(Store& store);

// A list of records as JSON values, in list order (keys in record order).
template <class T>
nlohmann::ordered_json recordList(const std::vector<T>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(records.size());
  for (const T& r : records) out.push_back(r);
  return out;
}

}  // namespace korb
