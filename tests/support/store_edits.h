// Tests give a store its records the way the service does: one update, the
// file written. A test that reads back what it arranged therefore sees what
// a restart would see.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "core/store/store.h"

namespace korb::testing {

// Runs one StoreEdit operation in its own Store::update and hands back what
// the operation returned:
//   edit(store, &StoreEdit::AddNode, node)
//   edit(store, [&](StoreEdit& e) { e.AddGroup(a); return e.AddGroup(b); })
// An operation that answers with a Status (a refused chain target, say) is
// the change's answer, and update's status comes back as it is. Any other
// operation is expected to be saved; a store that could not write its file
// fails the test, as what the test arranged was taken back.
template <class Op, class... Args>
auto edit(Store& store, Op&& op, Args&&... args) {
  using R = std::invoke_result_t<Op&, StoreEdit&, Args&...>;
  if constexpr (std::is_same_v<R, Status>) {
    return store.update([&](StoreEdit& e) { return std::invoke(op, e, args...); });
  } else if constexpr (std::is_void_v<R>) {
    Status saved = store.update([&](StoreEdit& e) -> Status {
      std::invoke(op, e, args...);
      return {};
    });
    if (!saved) ADD_FAILURE() << "the store's change was not saved: " << saved.error().message();
  } else {
    std::optional<R> out;
    Status saved = store.update([&](StoreEdit& e) -> Status {
      out.emplace(std::invoke(op, e, args...));
      return {};
    });
    if (!saved) ADD_FAILURE() << "the store's change was not saved: " << saved.error().message();
    return std::move(*out);
  }
}

}  // namespace korb::testing
