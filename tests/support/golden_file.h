// A generated text against its golden file. With TANDU_UPDATE_GOLDEN set the
// file is rewritten instead, after a deliberate change whose diff is then
// read.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace korb::testing {

// A file of tests/fixtures/ by its path there.
inline std::string fixturePath(const std::string& relative) {
  return std::string(TANDU_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

// The text of such a file; a failure of the test when it cannot be read.
inline std::string fixtureText(const std::string& relative) {
  auto text = readFile(fixturePath(relative));
  EXPECT_TRUE(text.has_value()) << relative;
  return text ? *text : std::string();
}

inline void expectGoldenFile(const std::string& path, const std::string& text) {
  if (std::getenv("TANDU_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(writeFile(path, text, 0644));
    return;
  }
  auto want = readFile(path);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(text, *want) << "golden file differs: " << path;
}

}  // namespace korb::testing
