// ubus run for real: the stand-in on PATH answers, refuses, is missing or
// hangs; a hung one is killed at the deadline and reaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "support/ubus_standin.h"
#include "tproxy/openwrt_lan_devices.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Env systemEnv() { return Env(nullptr, nullptr, "/"); }

// Children of this process that have exited and not been waited for.
int zombieChildren() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto stat = readFile(e.path().string() + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid ..."; comm may hold blanks, so read after ")".
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 > stat->size()) continue;
    std::string rest = stat->substr(close + 2);
    char state = rest[0];
    std::string ppid = rest.substr(2, rest.find(' ', 2) - 2);
    if (state == 'Z' && ppid == self) ++n;
  }
  return n;
}

TEST(UbusLANRead, AnswersFromTheStandIn) {
  testing::UbusStandIn ubus;
  Env env = systemEnv();
  EXPECT_THAT(ubusLANRead(env, "network.interface", "dump", ""), HasSubstr("\"l3_device\": \"br-lan\""));
  EXPECT_THAT(ubusLANRead(env, "uci", "get", R"({"config":"dhcp","type":"dhcp"})"), HasSubstr("\"ignore\": \"1\""));
  EXPECT_THAT(ubusLANRead(env, "uci", "get", R"({"config":"network"})"), IsEmpty());  // ubus says "Not found"
  // The message is one argument of its own, and none is passed when empty.
  EXPECT_THAT(ubus.calls(),
              ElementsAre("call network.interface dump", R"(call uci get {"config":"dhcp","type":"dhcp"})",
                          R"(call uci get {"config":"network"})"));
}

TEST(UbusLANRead, RefusedOrMissingGivesNothing) {
  {
    testing::UbusStandIn ubus;
    ubus.mode("fail");
    EXPECT_THAT(ubusLANRead(systemEnv(), "network.interface", "dump", ""), IsEmpty());
  }
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_THAT(ubusLANRead(systemEnv(), "network.interface", "dump", ""), IsEmpty());
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(UbusLANRead, AHungUbusIsKilledAtTwoSecondsAndReaped) {
  testing::UbusStandIn ubus;
  ubus.mode("sleep");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ubusLANRead(systemEnv(), "network.interface", "dump", ""), IsEmpty());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  // The stand-in hangs for 60 s: ending far below that shows the kill, with
  // room for a machine under heavy load.
  EXPECT_LT(took, 20s);

  auto calls = ubus.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].starts_with("pid "));
  pid_t pid = std::atoi(calls[1].c_str() + 4);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the hung ubus is still there";
  EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
}  // namespace korb
