// Helpers shared by the engine tests of this folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "support/test_support.h"

namespace korb::testing {

// Routes the process log into a logger of its own for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;
  bool contains(const std::string& text) const;
  // Lines logged from other threads may come a moment after the event.
  bool waitFor(const std::string& text) const;

 private:
  TempDir dir_;
  std::unique_ptr<Logger> logger_;
};

// A loopback port that nothing listened on a moment ago.
int freeLoopbackPort();

// This test binary: run with TANDU_ENGINE_TEST_HELPER set it becomes one of
// the helper programs of engine_child_helper.cpp instead of running tests.
std::string selfExe();

}  // namespace korb::testing
