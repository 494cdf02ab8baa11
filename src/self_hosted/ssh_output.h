// What a remote command's output turns into: the capped sinks its streams
// are read into, and the failure text the remote steps show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

inline constexpr size_t kSelfHostedStdoutLimit = 4194304;  // more is an error
inline constexpr size_t kSelfHostedStderrLimit = 16384;    // more is cut silently
inline constexpr size_t kSelfHostedOutputTail = 1600;

// Keeps the first `limit` bytes written to it. A write never fails and
// always counts as whole, so the remote side streams on and the session
// ends normally; what did not fit only sets the overflow flag.
class SelfHostedBoundedBuffer {
 public:
  explicit SelfHostedBoundedBuffer(size_t limit) : limit_(limit) {}
  size_t write(std::string_view bytes);
  const std::string& str() const { return kept_; }
  std::string take() { return std::move(kept_); }
  bool overflowed() const { return overflow_; }

 private:
  std::string kept_;
  size_t limit_;
  bool overflow_ = false;
};

// The output trimmed of white space and cut to its last 1600 bytes, starting
// on a whole character.
std::string tailSelfHostedOutput(std::string_view output);

// The failure text of a remote step: the command's own output (its tail)
// when there is any, else the error's text, else "远程命令执行失败".
std::string selfHostedCommandError(const std::optional<Error>& err, std::string_view output);

}  // namespace korb
