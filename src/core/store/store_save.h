// One save of data.json without a second copy of the document: the text is
// written into the file piece by piece from the store's own records, and the
// store's lock is let go while each piece goes to the disk. Changes made in
// those moments (traffic counters, a deploy's log) do not wait for the flash,
// and the file still shows the document as it was when the save began: a
// change to a record the save has not written yet first leaves the record as
// it was with the save (SaveView), and a change that moves records under it
// (a removal, a new order) makes it begin again.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_text.h"
#include "core/store/record_fields.h"
#include "core/store/records.h"

namespace korb {

namespace savedetail {
template <class T>
struct IsRecordList : std::false_type {};
template <recordfields::Record R>
struct IsRecordList<NullableList<R>> : std::true_type {};
}  // namespace savedetail

// The document as one save writes it. Every part but the record lists is
// copied when the save begins (they are small); the lists are read where
// they live. Made and read by the save under the store's read lock; the
// changes call it under the write lock.
class SaveView {
 public:
  // One record list of the document and how far the save got through it.
  struct List {
    const void* field;  // the list in the store's document
    size_t count;       // its records when the save began; later ones are not written
    bool null;
    size_t next = 0;  // the records before it are in the file
    bool done = false;
    std::map<size_t, std::any> kept;  // records as they were, changed since
  };

  SaveView(const StoreData& live, uint64_t generation);
  SaveView(const SaveView&) = delete;
  SaveView& operator=(const SaveView&) = delete;

  // The generation of the document the save writes.
  uint64_t generation() const { return generation_; }
  // Every field but the record lists, as they were.
  const StoreData& head() const { return head_; }
  // The record lists in the order of the document's fields.
  List& list(size_t ordinal) { return lists_[ordinal]; }

  // ---- called by a change, before it changes the document ----
  // Record index of list changes in place.
  template <class T>
  void beforeChange(const NullableList<T>& list, size_t index) {
    List* l = find(&list);
    if (!l || l->done || index < l->next || index >= l->count || l->kept.contains(index)) return;
    l->kept.emplace(index, std::any(list[index]));
  }
  // Record index of list goes, and the records after it move up.
  void beforeRemoval(const void* list, size_t index);
  // A field is replaced whole, or its records reordered.
  void beforeReshape(const void* field);

  // A change moved records the save has still to write: what it wrote
  // does not fit what is left, and it has to begin again.
  bool torn() const { return torn_; }

  // ---- for the save ----
  // Record index of the list as it was when the save began.
  template <class T>
  const T& record(List& l, size_t index) const {
    if (auto it = l.kept.find(index); it != l.kept.end()) return *std::any_cast<T>(&it->second);
    return (*static_cast<const NullableList<T>*>(l.field))[index];
  }
  // Record index is in the file.
  void written(List& l, size_t index) {
    l.next = index + 1;
    l.kept.erase(index);
  }

 private:
  List* find(const void* field);

  uint64_t generation_;
  StoreData head_;
  std::vector<List> lists_;
  bool torn_ = false;
};

// Writes the text of a SaveView's document, exactly the bytes
// encodeStoreData gives for it. run is called under the store's read lock;
// whenever a piece of text is ready, between two records or two elements of
// a record's list, it calls pause with it, which lets the lock go, writes
// the piece, takes the lock again and says whether to go on.
class DocumentStream {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  DocumentStream(SaveView& view, std::function<bool(std::string& piece)> pause);
  // True when the whole document was walked; false when a pause said stop.
  bool run();
  // The text after the last pause.
  std::string& rest() { return pending_; }

 private:
  bool pauseIfDue();
  template <class R>
  bool streamList(std::string_view key, SaveView::List& l, recordfields::Written rule);
  template <class R>
  bool writeRecord(SaveView::List& l, size_t index);
  template <class F, class Current, class Refresh>
  bool streamNested(std::string_view key, const Current& current, const Refresh& refresh, recordfields::Written rule);

  SaveView& view_;
  std::function<bool(std::string&)> pause_;
  jsonf::TextWriter text_;
  std::string pending_;
};

}  // namespace korb
