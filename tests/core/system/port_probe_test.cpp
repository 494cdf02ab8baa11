// Where listeners' ports are looked for: outside the range the kernel hands
// out by itself, read as the kernel writes it.
#include "core/system/port_probe.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/files.h"
#include "support/test_support.h"

namespace korb {
namespace {

TEST(EphemeralPorts, ReadAsTheKernelWritesThemElseLinuxsDefault) {
  // A file that does not hold two ordered port numbers up to 65535 counts as absent as a whole:
  // with "32768 70000" the valid first number is not kept on its own.
  struct Case {
    std::string name;
    std::optional<std::string> file;
    int first, last;
  } cases[] = {
      {"the kernel's form", "32768\t60999\n", 32768, 60999},
      {"spaces", " 40000   50000 ", 40000, 50000},
      {"no file", std::nullopt, 32768, 60999},
      {"empty", "", 32768, 60999},
      {"one number", "32768\n", 32768, 60999},
      {"reversed", "60999 32768\n", 32768, 60999},
      {"past the last port", "32768 70000\n", 32768, 60999},
      {"not numbers", "low high\n", 32768, 60999},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the file of an earlier one from showing up in the "no
    // file" case.
    testing::TempDir dir;
    const std::string path = dir.path() + "/ip_local_port_range";
    if (c.file) {
      ASSERT_TRUE(writeFileFresh(path, *c.file, 0644).has_value());
    }
    const PortSpan got = ephemeralPorts(path);
    EXPECT_EQ(got.first, c.first) << c.name;
    EXPECT_EQ(got.last, c.last) << c.name;
  }
}

TEST(PortsBelowEphemeral, LeaveRoomForARunOrNothing) {
  // The last port of the span is the last start for a run: for two ports below 32768 that is
  // 32766, so the run ends at 32767. An ephemeral range from 23001 leaves 2000 ports from 21000
  // up, which is enough; one from 23000 leaves 1999 and gives an empty span.
  struct Case {
    PortSpan ephemeral;
    int count;
    bool empty;
    int first, last;
  } cases[] = {
      {{32768, 60999}, 1, false, 21000, 32767}, {{32768, 60999}, 2, false, 21000, 32766},
      {{23001, 60999}, 1, false, 21000, 23000}, {{23000, 60999}, 1, true, 0, 0},
      {{1024, 65535}, 1, true, 0, 0},
  };
  for (const auto& c : cases) {
    const PortSpan got = portsBelowEphemeral(c.ephemeral, c.count);
    EXPECT_EQ(got.empty(), c.empty) << c.ephemeral.first;
    if (!c.empty) {
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.last, c.last);
    }
  }
}

TEST(PortsAboveEphemeral, AreTheRestUpToTheLastPortWhenThousandsAreLeft) {
  // A range ending at 64535 leaves exactly 1000 ports above it and is accepted; ending at 64536 it
  // leaves 999 and the span is empty.
  struct Case {
    PortSpan ephemeral;
    bool empty;
    int first;
  } cases[] = {
      {{32768, 60999}, false, 61000},
      {{32768, 64535}, false, 64536},
      {{32768, 64536}, true, 0},
      {{1024, 65535}, true, 0},
  };
  for (const auto& c : cases) {
    const PortSpan got = portsAboveEphemeral(c.ephemeral);
    EXPECT_EQ(got.empty(), c.empty) << c.ephemeral.last;
    if (!c.empty) {
      EXPECT_EQ(got.first, c.first);
      EXPECT_EQ(got.last, 65535);
    }
  }
}

TEST(PickPortRun, GivesARunThatPassesTheCheckOrZero) {
  // Only the even ports of the span pass: a run of two never does.
  auto even = [](int64_t p) { return p % 2 == 0; };
  // Repeated because the pick may differ between calls; each one has to satisfy the check.
  for (int i = 0; i < 20; ++i) {
    const int port = pickPortRun({30000, 30009}, 1, even);
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 30009);
    EXPECT_EQ(port % 2, 0);
  }
  // Of two neighbouring ports one is odd, so no start in the span works and the answer is zero.
  EXPECT_EQ(pickPortRun({30000, 30009}, 2, even), 0);
  EXPECT_EQ(pickPortRun({}, 1, even), 0);
  // A run never reaches past the last port there is.
  EXPECT_EQ(pickPortRun({65535, 65535}, 2, [](int64_t) { return true; }), 0);
}

}  // namespace
}  // namespace korb
