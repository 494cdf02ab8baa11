// One kind of record of the data file (nodes, device groups, node groups,
// subscription sources, self-hosted servers, custom policies): its list in
// the document, its ID counter and the steps of its own that add, update and
// read take. The store's read, add, update and delete operations are written
// once here; the store holds its lock around every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "core/store/records.h"

namespace korb {

// How an addition turns the counter into the new record's ID. IDs are never
// reused: the counter only grows.
enum class FirstId {
  asIs,           // the counter's value, whatever it is
  zeroIsOne,      // a counter of 0 (a new store) gives 1
  belowOneIsOne,  // any counter below 1 gives 1
};

// The first record with the ID, or null: lists are searched from the start.
template <class T>
T* findByID(std::vector<T>& list, int32_t id) {
  for (auto& r : list) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

template <class T>
const T* findByID(const std::vector<T>& list, int32_t id) {
  for (const auto& r : list) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

template <class T>
class RecordList {
 public:
  using Step = void (*)(T& record, const Clock& clock);

  NullableList<T> StoreData::*list;
  int32_t StoreData::*nextId;
  FirstId firstId = FirstId::asIs;
  Step fillIn = nullptr;               // the kind's defaults, after the ID is given
  Step afterChange = nullptr;          // after an update's change function
  void (*copyOut)(T& copy) = nullptr;  // how a copy handed out differs from the record

  std::vector<T> all(const StoreData& d) const {
    const std::vector<T>& records = d.*list;
    if (!copyOut) return records;
    std::vector<T> out(records);
    for (T& r : out) copyOut(r);
    return out;
  }

  std::vector<T> enabled(const StoreData& d) const {
    std::vector<T> out;
    for (const T& r : d.*list) {
      if (r.enabled) out.push_back(r);
    }
    return out;
  }

  // Counted in place: a status answer needs no copies.
  size_t countEnabled(const StoreData& d) const {
    size_t n = 0;
    for (const T& r : d.*list) n += r.enabled ? 1 : 0;
    return n;
  }

  std::optional<T> one(const StoreData& d, int32_t id) const {
    const T* r = findByID<T>(d.*list, id);
    if (!r) return std::nullopt;
    std::optional<T> out(*r);
    if (copyOut) copyOut(*out);
    return out;
  }

  // Any ID the record holds is overwritten.
  int32_t add(StoreData& d, T record, const Clock& clock) const {
    int32_t& counter = d.*nextId;
    if ((firstId == FirstId::zeroIsOne && counter == 0) || (firstId == FirstId::belowOneIsOne && counter < 1)) {
      counter = 1;
    }
    record.id = counter++;
    if (fillIn) fillIn(record, clock);
    NullableList<T>& records = d.*list;
    records.push_back(std::move(record));
    return records.back().id;
  }

  // The change function gets the stored record itself, under the caller's
  // lock; false when no record has the ID.
  bool update(StoreData& d, int32_t id, const std::function<void(T&)>& change, const Clock& clock) const {
    T* r = findByID<T>(d.*list, id);
    if (!r) return false;
    change(*r);
    if (afterChange) afterChange(*r, clock);
    return true;
  }

  // Removes the first record with the ID, keeping the order of the rest.
  bool remove(StoreData& d, int32_t id) const {
    NullableList<T>& records = d.*list;
    auto it = std::find_if(records.begin(), records.end(), [id](const T& r) { return r.id == id; });
    if (it == records.end()) return false;
    records.erase(it);
    return true;
  }
};

}  // namespace korb
