// The output sinks and the failure text of remote commands.
#include "self_hosted/ssh_output.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(SelfHostedBoundedBuffer, KeepsTheHeadAndCountsEveryWriteAsWhole) {
  SelfHostedBoundedBuffer b(10);
  EXPECT_EQ(b.write("12345"), 5u);
  EXPECT_FALSE(b.overflowed());
  EXPECT_EQ(b.write("67890"), 5u);
  EXPECT_FALSE(b.overflowed()) << "exactly full is no overflow";
  EXPECT_EQ(b.write("abc"), 3u);
  EXPECT_TRUE(b.overflowed());
  EXPECT_EQ(b.write(""), 0u);
  EXPECT_EQ(b.str(), "1234567890");

  SelfHostedBoundedBuffer part(4);
  EXPECT_EQ(part.write("abcdef"), 6u);
  EXPECT_EQ(part.str(), "abcd");
  EXPECT_TRUE(part.overflowed());
}

TEST(SelfHostedCommandError, PrefersTheOutputTailThenTheError) {
  const std::string long1700 = std::string(100, 'a') + std::string(1600, 'b');
  // A three-byte character cut through by the 1600-byte window.
  const std::string cut = std::string(10, 'x') + "中" + std::string(1598, 'y');
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string output;
    std::string want;
  } cases[] = {
      {"output, trimmed", Error("Process exited with status 1"), "  \n unsupported-package-manager\n",
       "unsupported-package-manager"},
      {"the last 1600 bytes", Error("x"), long1700 + "\n", std::string(1600, 'b')},
      {"starts on a whole character", std::nullopt, cut, std::string(1598, 'y')},
      {"no output: the error", Error("命令执行超时（6m0s）"), " \n\t", "命令执行超时（6m0s）"},
      {"neither", std::nullopt, "", "远程命令执行失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(selfHostedCommandError(c.err, c.output), c.want) << c.name;
  EXPECT_EQ(tailSelfHostedOutput("\u3000ok\u3000"), "ok") << "white space as people type it";
}

}  // namespace
}  // namespace korb
