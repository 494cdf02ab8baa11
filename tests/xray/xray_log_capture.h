// Captures the process log for the Xray configuration tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/system/logger.h"
#include "support/test_support.h"

namespace korb::testing {

class XrayLogCapture {
 public:
  XrayLogCapture() : logger_(std::make_unique<Logger>(dir_.file("test.log"), 1000)) {
    logger_->setEcho(nullptr);
    setProcessLogger(logger_.get());
  }
  ~XrayLogCapture() { setProcessLogger(nullptr); }

  // Every logged message that contains text.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& e : logger_->GetAll()) {
      if (e.message.find(text) != std::string::npos) out.push_back(e.message);
    }
    return out;
  }
  bool contains(const std::string& text) const { return !matching(text).empty(); }

 private:
  TempDir dir_;
  std::unique_ptr<Logger> logger_;
};

}  // namespace korb::testing
