// SHA-256 over data that arrives in pieces (a download, a file read through
// a fixed buffer), so nothing large is held in memory to hash it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; the object is used up.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of the whole file at path, read through one fixed buffer.
Result<std::string> sha256File(const std::string& path);

}  // namespace korb
