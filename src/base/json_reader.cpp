/*
 * Builds a JSON tree from parser events while leaving out the members the caller's filter refuses.
 * readText drives a TreeReader through saxRead; each value passes the skip state before it reaches
 * the TreeBuilder, and containers are counted by Depth first. result then turns the outcome into
 * the tree or an error, so it is called once, after the parse has ended.
 */
#include "base/json_reader.h"

#include <string>

namespace korb::jsonf {

namespace {

// Builds the kept part of a document from the parser's events.
class TreeReader final : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference to the options, which must outlive the reader.
  explicit TreeReader(const ReadOptions& o) : o_(o), depth_(o.maxDepth) {}

  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // JSON text has none

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Keys inside a dropped container reach neither the filter nor the tree.
    if (skipFrom_) return true;
    if (o_.keep && !o_.keep(depth_.current(), k)) {
      skipNext_ = true;
      return true;
    }
    tree_.key(std::move(k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = Error(e.what());
    if (e.id == kTooDeepId) error_ = std::move(error_).withDetail(TooDeep{});
    // Once the top-level value is whole, a fault can only come from the text after it.
    if (complete_) error_ = std::move(error_).withDetail(TrailingText{});
    return false;
  }

  Result<Json> result(bool ok, const std::string& thrown) {
    // Asked first because a stop by Depth comes without a parse_error call. With maxDepth 2, "[[["
    // ends at the third bracket and leaves error_ empty.
    if (depth_.tooDeep()) return fail(Error(kTooDeepText).withDetail(TooDeep{}));
    if (!error_.message().empty()) return fail(error_);
    if (!thrown.empty()) return fail(Error(thrown));
    if (!ok) return fail(Error("unexpected end of JSON input"));
    return tree_.take();
  }

 private:
  // True when this value is dropped: it belongs to a member nobody keeps,
  // or lies inside a container that is dropped.
  bool dropped() {
    if (skipFrom_) return true;
    if (!skipNext_) return false;
    // The mark covers one value only; the next member is judged by its own key.
    skipNext_ = false;
    return true;
  }

  bool scalar(Json&& v) {
    if (dropped()) return true;
    if (tree_.add(std::move(v))) complete_ = true;
    return true;
  }

  bool open(Json::value_t kind) {
    // Counts before the skip test, so the bound also holds inside dropped parts and skipFrom_ gets
    // the container's own depth.
    if (!depth_.enter()) return false;
    if (dropped()) {
      // Only the outermost dropped container is recorded. With "a" refused in {"a":{"b":[1]}},
      // skipFrom_ becomes 2, the array at depth 3 leaves it alone, and the close at depth 2 clears
      // it.
      if (!skipFrom_) skipFrom_ = depth_.current();
      return true;
    }
    if (depth_.current() == 1 && kind == Json::value_t::array && !o_.topArrayElements) {
      // Added as a finished value, not begun, so close must not call tree_.end for it; skipFrom_
      // sees to that.
      tree_.add(Json::array());
      skipFrom_ = depth_.current();
      return true;
    }
    tree_.begin(Json(kind));
    return true;
  }

  bool close() {
    // Taken before leave, as skipFrom_ holds the depth inside the container.
    const int depth = depth_.current();
    depth_.leave();
    if (skipFrom_) {
      if (depth == skipFrom_) skipFrom_ = 0;
    } else {
      tree_.end();
    }
    if (depth_.current() == 0) complete_ = true;
    return true;
  }

  const ReadOptions& o_;
  Depth depth_;
  TreeBuilder tree_;
  int skipFrom_ = 0;       // the depth of the dropped container being read, 0 for none
  bool skipNext_ = false;  // the next value is a dropped member's
  bool complete_ = false;  // the top-level value is whole
  Error error_;
};

}  // namespace

Result<Json> readText(std::string_view text, const ReadOptions& options) {
  TreeReader reader(options);
  std::string thrown;
  const bool ok = saxRead(text, reader, options.wholeText, &thrown);
  return reader.result(ok, thrown);
}

}  // namespace korb::jsonf
