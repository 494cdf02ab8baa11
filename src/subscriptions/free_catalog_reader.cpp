#include "subscriptions/free_catalog_reader.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/strf.h"
#include "base/strings.h"

namespace korb {

namespace {

using Json = nlohmann::json;

// Reads the payload from the parser's events: an entry is built from the
// three members a record reads and nothing else, and the count is checked
// as each entry begins, so a list past the bound stops the parse there.
// Keys match as a record's do (exactly, else regardless of letter case),
// and a repeated key counts with its last value.
class CatalogReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipFrom_) return true;
    if (depth_.current() == 1) {
      inList_ = equalFoldASCII(k, "subscriptions");
    } else if (depth_.current() == 3) {
      entryKey_.reset();
      for (const char* kept : {"id", "name", "url"}) {
        if (!equalFoldASCII(k, kept)) continue;
        entryKey_ = std::move(k);
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Result<std::vector<FreeSubscription>> take(bool whole) {
    if (fault_) return fail(std::move(*fault_));
    if (!whole) return fail(kFreeCatalogInvalid);
    return std::move(list_);
  }

 private:
  bool refuse(Error e) {
    fault_ = std::move(e);
    return false;
  }

  // The record's own refusal of a value where an entry or one of its
  // members should be.
  bool refuseEntry(const Json& v) {
    FreeSubscription entry;
    auto st = fromJson(v, entry, "FreeSubscription");
    return refuse(st ? Error(kFreeCatalogInvalid) : st.error());
  }

  // Counted before anything of the entry is read.
  bool nextEntry() {
    if (++entries_ <= kMaxFreeCatalogEntries) return true;
    return refuse(freeCatalogTooManyEntries());
  }

  bool scalar(Json v) {
    if (skipFrom_) return true;
    switch (depth_.current()) {
      case 0:  // the whole payload
        return v.is_null() || refuse(Error(kFreeCatalogInvalid));
      case 1:  // a member of the payload
        if (!inList_) return true;
        if (!v.is_null()) return refuse(Error(kFreeCatalogInvalid));
        list_.clear();
        return true;
      case 2:  // an entry
        if (!nextEntry()) return false;
        if (!v.is_null()) return refuseEntry(v);
        list_.emplace_back();
        return true;
      default:  // a member of an entry
        if (entryKey_) entry_[*entryKey_] = std::move(v);
        return true;
    }
  }

  bool open(Json container) {
    if (!depth_.enter()) return false;
    if (skipFrom_) return true;
    const bool object = container.is_object();
    switch (depth_.current()) {
      case 1:
        return object || refuse(Error(kFreeCatalogInvalid));
      case 2:
        if (!inList_) break;
        if (object) return refuse(Error(kFreeCatalogInvalid));
        list_.clear();
        entries_ = 0;
        return true;
      case 3:
        if (!nextEntry()) return false;
        if (!object) return refuseEntry(container);
        entry_ = Json::object();
        entryKey_.reset();
        return true;
      default:  // the value of an entry's member
        if (entryKey_) return refuseEntry(Json{{*entryKey_, std::move(container)}});
        break;
    }
    skipFrom_ = depth_.current();
    return true;
  }

  bool close() {
    const int depth = depth_.current();
    depth_.leave();
    if (skipFrom_) {
      if (depth == skipFrom_) skipFrom_ = 0;
      return true;
    }
    if (depth != 3) return true;
    FreeSubscription entry;
    if (auto st = fromJson(entry_, entry, "FreeSubscription"); !st) return refuse(st.error());
    list_.push_back(std::move(entry));
    return true;
  }

  jsonf::Depth depth_;
  int skipFrom_ = 0;     // the depth of a container nobody reads, 0 for none
  bool inList_ = false;  // the current member of the payload is its list
  size_t entries_ = 0;
  Json entry_;
  std::optional<std::string> entryKey_;  // the member of the entry being read, when it is kept
  std::vector<FreeSubscription> list_;
  std::optional<Error> fault_;
};

}  // namespace

Error freeCatalogTooManyEntries() {
  return Error(strf("订阅目录条目超过上限 %d 个", static_cast<int64_t>(kMaxFreeCatalogEntries)));
}

Error freeCatalogTooLarge() { return Error(strf("订阅目录超过上限 %d KiB", kMaxFreeCatalogBytes >> 10)); }

Result<std::vector<FreeSubscription>> readFreeCatalog(std::string_view payload) {
  if (static_cast<int64_t>(payload.size()) > kMaxFreeCatalogBytes) return fail(freeCatalogTooLarge());
  CatalogReader reader;
  const bool whole = jsonf::saxRead(payload, reader);
  return reader.take(whole);
}

}  // namespace korb
