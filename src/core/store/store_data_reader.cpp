// Reads data.json straight into the records. The file of a large store holds
// thousands of nodes; a whole-document tree of it costs several times the
// file's size at start-up, which small routers do not have. The parser's
// events go into the records as they come: a record of a list gets each
// key's value in the slot of its field, and only a value that is itself a
// list or an object (a group's members, a subscription's nodes), or a
// top-level value that is not a list of records (a setting, the cached
// policies), is held as a tree at a time. The field rules stay those of the
// record readers.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_reader.h"
#include "base/strings.h"
#include "core/store/record_filler.h"
#include "core/store/record_reader.h"
#include "core/store/records.h"

namespace korb {

namespace {

using recordread::Json;

template <class T>
concept RecordVector = recordfields::Record<typename T::value_type> && requires(T l) {
  l.clear();
  l.push_back(typename T::value_type{});
};

// What a top-level key of the file feeds.
struct Target {
  std::string_view key;                        // as the field table names it
  std::function<Status(const Json&)> whole;    // the value as one tree
  std::function<void()> beginList;             // null: not a list of records
  std::function<Status(const Json&)> element;  // one element of that list
  std::shared_ptr<ElementFiller> filler;       // an object element of that list
};

// Finds the field of StoreData for a key of the file.
class FieldFinder {
 public:
  FieldFinder(std::string_view want, bool exact) : want_(want), exact_(exact) {}

  template <class T>
  void operator()(std::string_view key, T& field, recordfields::Written = recordfields::Written::always) {
    if (found_ || (exact_ ? key != want_ : !equalFoldASCII(key, want_))) return;
    Target t;
    t.key = key;
    std::string where = recordread::field("StoreData", key);
    t.whole = [&field, where](const Json& v) { return recordread::Reader::read(v, field, where); };
    if constexpr (RecordVector<T>) {
      t.beginList = [&field] {
        field.clear();
        if constexpr (requires { field.markSet(); }) field.markSet();
      };
      t.element = [&field, where](const Json& v) -> Status {
        typename T::value_type item{};
        if (auto st = recordread::readRecord(v, item, where); !st) return st;
        field.push_back(std::move(item));
        return {};
      };
      t.filler = std::make_shared<RecordFiller<T>>(field, where);
    }
    found_ = std::move(t);
  }
  std::optional<Target> take() { return std::move(found_); }

 private:
  std::string_view want_;
  bool exact_;
  std::optional<Target> found_;
};

class StoreDataReader : public nlohmann::json_sax<Json> {
 public:
  explicit StoreDataReader(StoreData& out) : out_(out) {}

  Status status() const { return st_; }

  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return refuse("binary"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    switch (mode_) {
      case Mode::tree:
        tree_.key(std::move(k));
        return true;
      case Mode::element:
        slot_ = target_->filler->slotFor(k);
        return true;
      case Mode::top:
        if (depth_ == 1) target_ = resolve(k);
        return true;
      default:
        return true;  // inside a value that is skipped
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (st_) st_ = fail(Error(fmt::format("invalid JSON: {}", e.what())));
    return false;
  }

 private:
  // top: between the document's keys; list: between the elements of a list
  // of records; element: between the keys of one such element; tree:
  // building one value; skip: inside a value nobody reads.
  enum class Mode { top, list, element, tree, skip };
  // Where a finished tree goes.
  enum class TreeFor { slot, element, whole };

  std::optional<Target> resolve(const std::string& k) {
    FieldFinder exact(k, true);
    recordfields::fields(exact, out_);
    if (auto t = exact.take()) {
      exactKeys_.push_back(t->key);
      return t;
    }
    // A key that matches only regardless of case never overrides the exact
    // one.
    FieldFinder folded(k, false);
    recordfields::fields(folded, out_);
    auto t = folded.take();
    if (t && std::find(exactKeys_.begin(), exactKeys_.end(), t->key) != exactKeys_.end()) return std::nullopt;
    return t;
  }

  bool scalar(Json&& v) {
    switch (mode_) {
      case Mode::tree:
        if (tree_.add(std::move(v))) return finishTree();
        return true;
      case Mode::skip:
        return true;
      case Mode::list:
        return check(target_->element(v));
      case Mode::element:
        if (slot_) *slot_ = std::move(v);
        slot_ = nullptr;
        return true;
      case Mode::top:
        if (depth_ == 0) return topLevel(v.type_name(), v.is_null());
        if (!target_) return true;
        return check(target_->whole(v));
    }
    return true;
  }

  void beginTree(Json&& container, TreeFor goesTo) {
    mode_ = Mode::tree;
    treeFor_ = goesTo;
    tree_.begin(std::move(container));
  }

  void beginSkip() {
    skipReturn_ = mode_;
    mode_ = Mode::skip;
    skipFrom_ = depth_;
  }

  bool open(Json&& container) {
    const bool array = container.is_array();
    ++depth_;
    switch (mode_) {
      case Mode::tree:
        tree_.begin(std::move(container));
        return true;
      case Mode::skip:
        return true;
      case Mode::list:
        if (!array && target_->filler) {
          mode_ = Mode::element;
          slot_ = nullptr;
          target_->filler->begin();
        } else {
          beginTree(std::move(container), TreeFor::element);
        }
        return true;
      case Mode::element:
        if (slot_) {
          beginTree(std::move(container), TreeFor::slot);
        } else {
          beginSkip();
        }
        return true;
      case Mode::top:
        if (depth_ == 1) return array ? topLevel("array", false) : true;
        if (!target_) {
          beginSkip();
        } else if (array && target_->beginList) {
          target_->beginList();
          mode_ = Mode::list;
        } else {
          beginTree(std::move(container), TreeFor::whole);
        }
        return true;
    }
    return true;
  }

  bool close() {
    --depth_;
    switch (mode_) {
      case Mode::tree:
        if (tree_.end()) return finishTree();
        return true;
      case Mode::skip:
        if (depth_ < skipFrom_) mode_ = skipReturn_;
        return true;
      case Mode::element:
        mode_ = Mode::list;  // the element's own end
        return check(target_->filler->finish());
      case Mode::list:
        mode_ = Mode::top;  // the list's own end
        return true;
      case Mode::top:
        return true;  // the document's end
    }
    return true;
  }

  // A value built as a tree is complete: a value inside an element, an
  // element of a list of records, or a whole top-level value.
  bool finishTree() {
    Json v = tree_.take();
    switch (treeFor_) {
      case TreeFor::slot:
        mode_ = Mode::element;
        *slot_ = std::move(v);
        slot_ = nullptr;
        return true;
      case TreeFor::element:
        mode_ = Mode::list;
        return check(target_->element(v));
      case TreeFor::whole:
        mode_ = Mode::top;
        return check(target_->whole(v));
    }
    return true;
  }

  // A document that is not an object: null changes nothing, anything else
  // is refused.
  bool topLevel(const char* type, bool isNull) {
    if (isNull) return true;
    return check(fail(Error(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", type, recordfields::kTypeName<StoreData>))));
  }

  bool refuse(const char* type) { return topLevel(type, false); }

  bool check(Status st) {
    if (!st) st_ = std::move(st);
    return st_.has_value();
  }

  StoreData& out_;
  Status st_;
  Mode mode_ = Mode::top;
  Mode skipReturn_ = Mode::top;  // where a skipped value was met
  TreeFor treeFor_ = TreeFor::whole;
  int depth_ = 0;     // open objects and arrays
  int skipFrom_ = 0;  // the depth of the value being skipped
  std::optional<Target> target_;
  Json* slot_ = nullptr;  // where the value of the element's current key goes
  std::vector<std::string_view> exactKeys_;
  jsonf::TreeBuilder tree_;
};

}  // namespace

Status decodeStoreData(std::string_view text, StoreData& inout) {
  StoreDataReader reader(inout);
  std::string thrown;
  const bool ok = jsonf::saxRead(text, reader, true, &thrown);
  if (!reader.status()) return reader.status();
  if (!thrown.empty()) return fail(Error(fmt::format("invalid JSON: {}", thrown)));
  if (!ok) return fail("invalid JSON");
  return {};
}

}  // namespace korb
