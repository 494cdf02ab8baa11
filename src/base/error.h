// Errors are values: a user-facing text (already in the system's words) and
// optionally the error it wraps, so callers can look through the wrapping for
// a typed detail (for example which engine is missing).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "base/strf.h"

namespace korb {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }

  // Attaches a typed detail that survives wrapping; find<T>() looks for it.
  template <class T>
  Error withDetail(T detail) && {
    detail_ = std::make_shared<const T>(std::move(detail));
    detailType_ = &typeid(T);
    return std::move(*this);
  }

  // The first detail of type T on this error or any error it wraps.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->detailType_ && *e->detailType_ == typeid(T)) return static_cast<const T*>(e->detail_.get());
    }
    return nullptr;
  }

  Error& setCause(Error cause) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  const std::type_info* detailType_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

namespace detail {
template <class T>
inline void pickCause(Error*& cause, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!cause) cause = const_cast<Error*>(&v);
  }
}
}  // namespace detail

// errorf("安装 %s 失败: %w", name, err): the text as Go formats it; the first
// error argument becomes the cause when the format wraps with %w.
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  Error e(strf(format, args...));
  if (format.find("%w") != std::string_view::npos) {
    Error* cause = nullptr;
    (detail::pickCause(cause, args), ...);
    if (cause) e.setCause(*cause);
  }
  return e;
}

}  // namespace korb
