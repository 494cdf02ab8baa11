/*
 * Fixes the document's state when a save begins, then turns it into text in pieces. The view
 * copies the small fields and notes where each record list lives and how long it is. The stream
 * walks the copied fields and, on reaching a list, reads its records from the live store or from
 * the copies that changes left with the view. Fields and lists are matched by position alone, so
 * every walk has to visit them in the same order. Text gathers in a pending buffer that goes to
 * the pause callback between records or nested elements; the tail stays there for the caller.
 */
#include "core/store/store_save.h"

#include <utility>

#include "core/store/record_writer.h"

namespace korb {

// Named apart from the helpers of other files: the library may be built
// in batches of files.
namespace savewalk {

using recordfields::fields;
using recordfields::Written;
using recordwrite::isUnset;
using recordwrite::Writer;

template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::vector<E>> : std::true_type {};
template <class E>
struct IsList<NullableList<E>> : std::true_type {};

template <class T>
struct IsNullable : std::false_type {};
template <class E>
struct IsNullable<NullableList<E>> : std::true_type {};

// A field listed without a rule is written even when empty.
Written ruleOf() { return Written::always; }
Written ruleOf(Written rule) { return rule; }

}  // namespace savewalk

// ---- the view -----------------------------------------------------------------

SaveView::SaveView(const StoreData& live, uint64_t generation) : generation_(generation) {
  // The fields of both documents come in the same order: the i-th of one
  // is the i-th of the other.
  std::vector<const void*> from;
  auto collect = [&](std::string_view, const auto& f, auto...) { from.push_back(&f); };
  savewalk::fields(collect, live);
  size_t i = 0;
  auto copy = [&](std::string_view, auto& f, auto...) {
    using F = std::remove_cvref_t<decltype(f)>;
    // The type was erased in the first walk, so this cast holds only while both walks meet the
    // same fields in the same order.
    const F& src = *static_cast<const F*>(from[i++]);
    if constexpr (savedetail::IsRecordList<F>::value) {
      // Length and null state are fixed here; the list in head_ stays empty and just marks its
      // place in the walk.
      lists_.push_back(List{&src, src.size(), src.isNull()});
    } else {
      f = src;
    }
  };
  savewalk::fields(copy, head_);
}

// Null means the field is no record list: its value is already in head_, so changing it cannot
// disturb the save.
SaveView::List* SaveView::find(const void* field) {
  for (List& l : lists_) {
    if (l.field == field) return &l;
  }
  return nullptr;
}

// Removing a record already written tears the view too. With 5 of 10 written, removing index 2
// moves record 5 to index 4, and the save would go on at index 5 and miss it. Records from count
// on were added later and do not matter.
void SaveView::beforeRemoval(const void* list, size_t index) {
  const List* l = find(list);
  if (l && !l->done && index < l->count) torn_ = true;
}

void SaveView::beforeReshape(const void* field) {
  const List* l = find(field);
  if (l && !l->done) torn_ = true;
}

// ---- the text -------------------------------------------------------------------

DocumentStream::DocumentStream(SaveView& view, std::function<bool(std::string& piece)> pause)
    : view_(view), pause_(std::move(pause)) {
  // Nothing in this class empties pending_, so the pause callback must, or the same text is handed
  // over again.
  text_.drainTo([this](std::string_view t) { pending_.append(t); }, kPiece);
}

bool DocumentStream::pauseIfDue() { return pending_.empty() || pause_(pending_); }

bool DocumentStream::run() {
  savewalk::Writer<jsonf::TextWriter> w(text_);
  bool going = true;
  size_t list = 0;
  auto field = [&](std::string_view key, const auto& f, auto... rule) {
    // The field walk cannot be broken off, so after a stop the remaining fields are passed over.
    if (!going) return;
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (savedetail::IsRecordList<F>::value) {
      going = streamList<typename F::value_type>(key, view_.list(list++), savewalk::ruleOf(rule...));
    } else {
      w(key, f, rule...);
    }
  };
  text_.beginObject();
  savewalk::fields(field, view_.head());
  if (!going) return false;
  text_.endObject();
  text_.flush();
  return true;
}

template <class R>
bool DocumentStream::streamList(std::string_view key, SaveView::List& l, savewalk::Written rule) {
  // An empty list left out of the text still counts as done, so later changes to it neither keep
  // copies nor tear the view.
  if (rule == savewalk::Written::ifSet && l.count == 0) {
    l.done = true;
    return true;
  }
  text_.key(key);
  if (l.null) {
    text_.null();
  } else {
    text_.beginArray();
    for (size_t i = 0; i < l.count; ++i) {
      // The walk never asks torn() itself: the callback must answer false once the view is torn,
      // or index i may name another record or none.
      if (!pauseIfDue() || !writeRecord<R>(l, i)) return false;
      view_.written(l, i);
    }
    text_.endArray();
  }
  l.done = true;
  return true;
}

template <class R>
bool DocumentStream::writeRecord(SaveView::List& l, size_t index) {
  // The record is looked up again after every pause inside it: the list
  // may have grown (and moved) meanwhile, or the record been changed and
  // left as it was with the view. Its fields are found by their place in
  // the record, taken from a blank one that only drives the walk.
  const R* rec = &view_.record<R>(l, index);
  // The list's next stays at this index until the record is complete, so a change during a pause
  // inside it still leaves a copy, which this lookup then finds.
  const auto refresh = [&] { rec = &view_.record<R>(l, index); };
  static const R blank{};
  savewalk::Writer<jsonf::TextWriter> w(text_);
  bool going = true;
  auto field = [&](std::string_view key, const auto& b, auto... rule) {
    if (!going) return;
    using F = std::remove_cvref_t<decltype(b)>;
    const auto offset = reinterpret_cast<const char*>(&b) - reinterpret_cast<const char*>(&blank);
    const auto current = [&]() -> const F& {
      return *reinterpret_cast<const F*>(reinterpret_cast<const char*>(rec) + offset);
    };
    if constexpr (savewalk::IsList<F>::value) {
      going = streamNested<F>(key, current, refresh, savewalk::ruleOf(rule...));
    } else {
      w(key, current(), rule...);
    }
  };
  text_.beginObject();
  savewalk::fields(field, blank);
  if (!going) return false;
  text_.endObject();
  return true;
}

template <class F, class Current, class Refresh>
bool DocumentStream::streamNested(std::string_view key, const Current& current, const Refresh& refresh,
                                  savewalk::Written rule) {
  if (rule == savewalk::Written::ifSet && savewalk::isUnset(current())) return true;
  savewalk::Writer<jsonf::TextWriter> w(text_);
  text_.key(key);
  if constexpr (savewalk::IsNullable<F>::value) {
    if (current().isNull()) {
      text_.null();
      return true;
    }
  }
  text_.beginArray();
  for (size_t k = 0; k < current().size(); ++k) {
    // The size test made before the pause still holds after it, because the refreshed record has
    // the same content. Without the refresh, rec could point into storage the list has given up.
    if (!pending_.empty()) {
      if (!pause_(pending_)) return false;
      refresh();
    }
    w.value(current()[k]);
  }
  text_.endArray();
  return true;
}

}  // namespace korb
