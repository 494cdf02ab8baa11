// A setting or notice of an engine adapter that one thread replaces while
// others read it: each side holds the lock only to copy the value.
#pragma once

#include <mutex>
#include <utility>

namespace korb {

template <class T>
class LockedValue {
 public:
  void set(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace korb
