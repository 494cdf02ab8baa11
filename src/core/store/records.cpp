#include "core/store/records.h"

#include <algorithm>
#include <charconv>
#include <concepts>
#include <type_traits>

#include "base/json_fields.h"
#include "base/json_text.h"
#include "core/store/record_fields.h"
#include "core/store/record_reader.h"
#include "core/store/record_writer.h"

namespace korb {

std::string NodeGroup::BalancerTag() const { return "group-" + std::to_string(id); }

namespace {

using jsonf::Json;
using OJson = nlohmann::ordered_json;
using recordfields::fields;
using recordfields::Record;
using recordwrite::Writer;

// ---- writing ----------------------------------------------------------------

// Builds a JSON value through the calls the text writer takes. Keys are
// appended without looking for an existing one: the tables never repeat a
// key, and the search would make a large value slow to build.
class ValueSink {
 public:
  explicit ValueSink(OJson& root) : root_(root) {}

  void beginObject() { open(OJson::object()); }
  void endObject() { open_.pop_back(); }
  void beginArray() { open(OJson::array()); }
  void endArray() { open_.pop_back(); }
  void key(std::string_view k) { key_ = k; }
  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  template <class N>
  void number(N n) {
    put(n);
  }
  void string(std::string_view s) { put(std::string(s)); }

 private:
  // Values only ever go into the innermost open object or array, so the
  // pointers to the outer ones stay valid.
  OJson* put(OJson&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OJson& top = *open_.back();
    if (auto* obj = top.get_ptr<OJson::object_t*>()) {
      obj->emplace_back(std::string(key_), std::move(v));
      return &obj->back().second;
    }
    auto& arr = *top.get_ptr<OJson::array_t*>();
    arr.push_back(std::move(v));
    return &arr.back();
  }
  void open(OJson&& v) { open_.push_back(put(std::move(v))); }

  OJson& root_;
  std::vector<OJson*> open_;
  std::string_view key_;
};

template <Record R>
void writeValue(OJson& j, const R& record) {
  ValueSink sink(j);
  Writer<ValueSink>(sink).value(record);
}

}  // namespace

using recordread::readRecord;

#define KORB_RECORD_JSON(T)                                                 \
  void to_json(nlohmann::ordered_json& j, const T& v) { writeValue(j, v); } \
  Status fromJson(const Json& j, T& out, std::string_view where) { return readRecord(j, out, where); }
KORB_RECORD_KINDS(KORB_RECORD_JSON)
#undef KORB_RECORD_JSON

std::string encodeStoreData(const StoreData& data, size_t expectedSize) {
  std::string room;
  room.reserve(expectedSize);
  jsonf::TextWriter text(jsonf::TextWriter::Layout::File, std::move(room));
  Writer<jsonf::TextWriter>(text).value(data);
  return text.take();
}

namespace {

// The length of the compact list text: each record on its own, the commas
// and the brackets. The node list runs to megabytes; written into a text
// that grows as it goes, it would for a moment need its old and its new
// room at once, twice the answer, which is what a router cannot spare.
template <Record R>
size_t answerListSize(const std::vector<R>& records) {
  if (records.empty()) return 4;  // "null"
  size_t size = records.size() + 1;
  std::string scratch;
  for (const R& r : records) {
    jsonf::TextWriter one(jsonf::TextWriter::Layout::Answer, std::move(scratch));
    Writer<jsonf::TextWriter>(one).value(r);
    scratch = one.take();
    size += scratch.size();
    scratch.clear();
  }
  return size;
}

template <Record R>
std::string answerList(const std::vector<R>& records, std::string before) {
  // Room for what callers add after the list, such as a closing brace.
  constexpr size_t kTail = 64;
  before.reserve(before.size() + answerListSize(records) + kTail);
  jsonf::TextWriter text(jsonf::TextWriter::Layout::Answer, std::move(before));
  Writer<jsonf::TextWriter>(text).value(records);
  return text.take();
}

}  // namespace

std::string encodeAnswerList(const std::vector<ProxyNode>& records, std::string before) {
  return answerList(records, std::move(before));
}
std::string encodeAnswerList(const std::vector<DeviceGroup>& records, std::string before) {
  return answerList(records, std::move(before));
}
std::string encodeAnswerList(const std::vector<SubSource>& records, std::string before) {
  return answerList(records, std::move(before));
}

}  // namespace korb
