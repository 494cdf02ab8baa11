// The loopback ports tests hand to their servers and engines: a port handed
// out is often bound only later (an engine binds its controller once it
// runs, and nothing between two runs), so no other ask may get it meanwhile,
// in this process or in a test or stand-in engine running beside it.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <sstream>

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
    const std::string script = strf(
        "python3 -c 'import sys; sys.path.insert(0, \"%s/tests/support\"); from loopback_port import free_port; "
        "print(\" \".join(str(free_port()) for _ in range(600)))'",
        TANDU_SOURCE_DIR);
    FILE* p = ::popen(script.c_str(), "r");
    if (!p) return std::string("popen failed");
    std::string text;
    char buf[4096];
    for (size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    if (::pclose(p) != 0) return "the picker failed: " + text;
    std::istringstream in(text);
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
