// One object element of a list of data.json's records, filled from the
// parser's events key by key instead of through a tree of the element.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/strings.h"
#include "core/store/record_fields.h"
#include "core/store/record_reader.h"

namespace korb {

// An element being filled.
class ElementFiller {
 public:
  virtual ~ElementFiller() = default;
  virtual void begin() = 0;
  // Where the value of a key of the element goes; null: nowhere.
  virtual recordread::Json* slotFor(const std::string& key) = 0;
  // Reads the slots into a record and appends it to the list.
  virtual Status finish() = 0;
};

// The record readers' rules for one object, without the object: a key that
// matches a field exactly wins over keys that match it regardless of case,
// of which the first in the order of a map of the keys wins; a repeated key
// gives its later value; the slots are read in the order of the fields, so
// the first error is the one the record readers give.
template <class List>
class RecordFiller : public ElementFiller {
  using R = typename List::value_type;

 public:
  RecordFiller(List& list, std::string where) : list_(list), where_(std::move(where)) {
    R probe{};
    auto collect = [this](std::string_view key, auto&, auto...) { keys_.push_back(key); };
    recordfields::fields(collect, probe);
    slots_.resize(keys_.size());
  }

  void begin() override {
    for (auto& s : slots_) {
      s.match = Slot::kNone;
      s.value = recordread::Json();
    }
  }

  recordread::Json* slotFor(const std::string& key) override {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (key == keys_[i]) {
        slots_[i].match = Slot::kExact;
        return &slots_[i].value;
      }
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (!equalFoldASCII(key, keys_[i])) continue;
      Slot& s = slots_[i];
      if (s.match == Slot::kExact || (s.match == Slot::kFolded && s.foldedKey < key)) return nullptr;
      s.match = Slot::kFolded;
      s.foldedKey = key;
      return &s.value;
    }
    return nullptr;
  }

  Status finish() override {
    R item{};
    Status st;
    size_t i = 0;
    auto apply = [&](std::string_view key, auto& field, auto...) {
      Slot& s = slots_[i++];
      if (!st || s.match == Slot::kNone) return;
      st = read(s.value, field, key);
    };
    recordfields::fields(apply, item);
    if (!st) return st;
    list_.push_back(std::move(item));
    return {};
  }

 private:
  struct Slot {
    enum Match { kNone, kExact, kFolded };
    Match match = kNone;
    recordread::Json value;
    std::string foldedKey;
  };

  // A text moves into its field; the field's name is made only for an
  // error.
  template <class T>
  Status read(recordread::Json& v, T& field, std::string_view key) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) {
        field = std::move(v.get_ref<std::string&>());
        return {};
      }
    }
    static const std::string kUnnamed;
    if (auto st = recordread::Reader::read(v, field, kUnnamed); st) return st;
    return recordread::Reader::read(v, field, recordread::field(where_, key));
  }

  List& list_;
  std::string where_;
  std::vector<std::string_view> keys_;
  std::vector<Slot> slots_;
};

}  // namespace korb
