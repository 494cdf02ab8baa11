// The loopback ports tests hand to their servers and engines: a port handed
// out is often bound only later (an engine binds its controller once it
// runs, and nothing between two runs), so no other ask may get it meanwhile,
// in this process or in a test or stand-in engine running beside it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/command.h"
#include "base/strf.h"
#include "support/child_process.h"
#include "support/forked.h"

namespace korb {
namespace {

// In a child, so that the hundreds of ports it claims go with it.
TEST(TestPorts, NoAskHereOrInAStandInGetsAPortHandedOutBefore) {
  auto out = testing::runForked(nullptr, [] {
    std::set<int> ours;
    for (int i = 0; i < 150; ++i) {
      const int pair = testing::freePortPair();
      if (!ours.insert(pair).second || !ours.insert(pair + 1).second) return strf("port %d handed out twice", pair);
      if (!ours.insert(testing::freeListenPort()).second) return std::string("a port handed out twice");
    }
    // The stand-in engines pick their own ports in Python.
    Command cmd;
    cmd.argv = {"python3", "-c",
                strf("import sys; sys.path.insert(0, '%s/tests/support'); from loopback_port import free_port; "
                     "print(' '.join(str(free_port()) for _ in range(600)))",
                     TANDU_SOURCE_DIR)};
    cmd.timeout = std::chrono::seconds(20);
    auto picked = SystemCommandRunner().run(cmd);
    if (!picked) return "the picker did not run: " + picked.error().message();
    if (!picked->ok()) return "the picker failed: " + picked->err;
    std::istringstream in(picked->out);
    int port = 0, count = 0;
    std::set<int> theirs;
    while (in >> port) {
      ++count;
      if (ours.contains(port)) return strf("the stand-in's pick %d was handed out here", port);
      if (!theirs.insert(port).second) return strf("the stand-in picked %d twice", port);
    }
    return count == 600 ? std::string() : strf("the stand-in picked %d ports", count);
  });
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "");
}

}  // namespace
}  // namespace korb
