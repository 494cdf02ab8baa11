// The process log routed into a logger of the test's own for the life of the
// object, so a test can look for the lines the service wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/system/logger.h"
#include "support/test_support.h"
#include "support/wait_until.h"

namespace korb::testing {

class CapturedLog {
 public:
  CapturedLog() : logger_(std::make_unique<Logger>(dir_.file("log"), 5000)) {
    logger_->setEcho(nullptr);
    setProcessLogger(logger_.get());
  }
  // A failed test shows what the service logged meanwhile: on a loaded CI
  // machine a failure that does not come back is known by its log alone.
  ~CapturedLog() {
    setProcessLogger(nullptr);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "the service's log meanwhile:\n%s", text().c_str());
    logger_->Close();
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : logger_->GetAll()) out.push_back(e.message);
    return out;
  }
  // Lines that contain text, in order.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& m : messages()) {
      if (m.find(text) != std::string::npos) out.push_back(m);
    }
    return out;
  }
  bool contains(const std::string& text) const { return !matching(text).empty(); }
  // Every line, one per line: what a failing test prints to explain itself.
  std::string text() const {
    std::string out;
    for (auto& m : messages()) out += m + "\n";
    return out;
  }
  // Lines from other threads may come a moment after the event.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return waitUntil([&] { return contains(text); }, limit);
  }

 private:
  TempDir dir_;
  std::unique_ptr<Logger> logger_;
};

}  // namespace korb::testing
