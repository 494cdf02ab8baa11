/*
 * Checks what is read about the router: model, memory, hardware address, serial, firmware version
 * and public address. Each test writes the system files it needs under a temporary root and calls
 * the reader with that root's environment. Commands are answered by a scripted runner, and web
 * services by a local server. Several tests rewrite a file or a scripted answer midway and ask
 * again, so the order of their steps shows which source takes precedence.
 */
#include "core/system/system.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/captured_log.h"
#include "support/local_http.h"
#include "support/scripted_runner.h"
#include "support/test_support.h"

namespace korb {
namespace {

using testing::ScriptedRunner;
using testing::TempRoot;

// Scripts the tool as failing, so that lookups which ask it have to go on to their next source.
std::shared_ptr<ScriptedRunner> noFirmwareTools() {
  auto r = std::make_shared<ScriptedRunner>();
  r->on("fw_printenv", 1, "", "fw_printenv: not found");
  return r;
}

TEST(SystemInfo, Model) {
  TempRoot root;
  auto env = root.envWith(noFirmwareTools());
  // Without the model file, the first cpuinfo line that names a model and
  // has a ":" decides, also when nothing follows the ":".
  struct Case {
    const char* cpuinfo;
    const char* want;
  } cases[] = {
      {"processor\t: 0\nmachine no colon\nmachine\t\t: Xiaomi AX3600 \n", "Xiaomi AX3600"},
      {"model name\t: ARMv7 Processor rev 5\nmachine : Later Board\n", "ARMv7 Processor rev 5"},
      {"machine\t\t:   \nmodel name\t: ARMv7 Processor rev 5\n", ""},
      {"processor\t: 0\n", "Unknown"},
  };
  for (const auto& c : cases) {
    root.write("/proc/cpuinfo", c.cpuinfo);
    EXPECT_EQ(getModel(*env), c.want) << c.cpuinfo;
  }
  // The cpuinfo of the last case is still in place, so this also shows that the model file comes
  // first.
  root.write("/tmp/sysinfo/model", "  FriendlyElec NanoPi R4S\n");
  EXPECT_EQ(getModel(*env), "FriendlyElec NanoPi R4S");
  root.write("/tmp/sysinfo/model", "");
  EXPECT_EQ(getModel(*env), "");  // an empty model file still wins
}

TEST(SystemInfo, LowEndTable) {
  TempRoot root;
  // A matching model name decides alone: the first case has 2048 MB and is still low-end.
  // Otherwise memory does, with 320 MB included: 327680 / 1024 = 320 counts, 524288 / 1024 = 512
  // does not. Without a MemTotal line the answer is no.
  struct Case {
    std::string model;
    const char* meminfo;  // nullptr: unreadable
    bool want;
  } cases[] = {
      {"FriendlyElec NANOPI R2S", "MemTotal: 2097152 kB\n", true},
      {"Some Router", "MemTotal: 524288 kB\n", false},
      {"Some Router", "MemTotal: 262144 kB\n", true},
      {"Some Router", "MemTotal: 327680 kB\n", true},  // exactly 320 MB
      {"", "MemTotal: 262144 kB\n", true},
      {"Some Router", "MemFree: 1 kB\n", false},
  };
  for (const auto& c : cases) {
    root.write("/proc/meminfo", c.meminfo);
    SystemInfo info;
    info.model = c.model;
    EXPECT_EQ(info.IsLowEndDevice(*root.env()), c.want) << c.model << " / " << c.meminfo;
  }
  EXPECT_FALSE(isLowEndDevice(*root.env(), nullptr));
  // Relies on the loop's last file, which has only a MemFree line, so the error is about a missing
  // field and not a missing file.
  auto missing = readTotalMemMB(*root.env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未解析到 MemTotal");
}

TEST(SystemInfo, AvailableMemory) {
  TempRoot root;
  // Rounding each field first gives 1 + 1 + 1 = 3, where the sum 4500 / 1024 would give 4. An
  // available figure that is zero or not a number falls back to the other fields, and if those
  // give zero too the result is 64.
  struct Case {
    const char* meminfo;
    int64_t want;
  } cases[] = {
      {"MemTotal: 262144 kB\nMemAvailable: 102400 kB\n", 100},
      {"MemFree: 1500 kB\nBuffers: 1500 kB\nCached: 1500 kB\n", 3},  // each field rounds down by itself
      {"MemAvailable: 0 kB\nMemFree: 0 kB\n", 64},
      {"MemAvailable: x kB\nMemFree: 2048 kB\n", 2},
  };
  for (const auto& c : cases) {
    root.write("/proc/meminfo", c.meminfo);
    EXPECT_EQ(getAvailableMemoryMB(*root.env()), c.want) << c.meminfo;
  }
}

TEST(SystemInfo, WanMacSkipsZeroAddresses) {
  TempRoot root;
  root.write("/sys/class/net/eth0/address", "00:00:00:00:00:00\n");
  root.write("/sys/class/net/eth1/address", "AA:bb:cc:00:11:22\n");
  // The address comes back with its letter case as written and without the newline.
  EXPECT_EQ(getWANMAC(*root.env()), "AA:bb:cc:00:11:22");
}

TEST(SystemInfo, DeviceSerialSources) {
  TempRoot root;
  // Kept in a variable because the script is changed later, while the environment goes on using
  // the same runner.
  auto runner = noFirmwareTools();
  auto env = root.envWith(runner);

  // No serial anywhere: a new version-4 UUID is written and then reused.
  // The log names the file where it went: under the root, not the router's
  // own path.
  testing::CapturedLog log;
  std::string first = getDeviceSerial(*env);
  EXPECT_EQ(log.matching("[设备标识] 生成并保存UUID: " + first + " → " + root.at("/etc/tandu-device-id")).size(), 1u);
  EXPECT_TRUE(
      std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(root.read("/etc/tandu-device-id"), first);
  // The second call must read the stored identifier; a newly made one would differ.
  EXPECT_EQ(getDeviceSerial(*env), first);
  EXPECT_EQ(log.matching("[设备标识] 从 " + root.at("/etc/tandu-device-id") + " 读取UUID: " + first).size(), 1u);

  // fw_printenv: "SN=" alone gives nothing, CSN is asked next.
  runner->on("fw_printenv", [](const Command& c) {
    CommandResult r;
    r.exitCode = 0;
    r.out = c.argv.at(1) == "SN" ? "SN=\n" : "CSN=CSN123\n";
    return r;
  });
  // The stored identifier is still on disk here, so the firmware tool's answer ranks above it.
  EXPECT_EQ(getDeviceSerial(*env), "CSN123");

  // A device-tree serial wins, without its trailing NUL.
  root.write("/proc/device-tree/serial-number", std::string("ABC123\0", 7));
  // The explicit length of 7 puts the NUL into the file, as the six letters and digits alone would
  // not test its removal.
  EXPECT_EQ(getDeviceSerial(*env), "ABC123");
}

TEST(SystemInfo, FirmwareVersion) {
  TempRoot root;
  root.write("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\n");
  EXPECT_EQ(getFirmwareVersion(*root.env()), "23.05.3");
  root.write("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\n");
  EXPECT_EQ(getFirmwareVersion(*root.env()), "");
}

TEST(SystemInfo, PublicIPTakesTheFirstShortAnswer) {
  testing::LocalHttpServer http;
  auto& srv = http.server();
  srv.Get("/long",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(46, '1'), "text/plain"); });
  srv.Get("/ip",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(" 203.0.113.7\n", "text/plain"); });
  http.start();
  std::string base = http.url();
  // The first service answers with 46 characters, too long for an address, and the second is a
  // local port where no server was started, so the third has to supply the result, trimmed.
  PublicIPServices services{base + "/long", "http://127.0.0.1:1/", base + "/ip"};
  EXPECT_EQ(getPublicIP(services), "203.0.113.7");
  EXPECT_EQ(getPublicIP(PublicIPServices{"", "", ""}), "");
}

}  // namespace
}  // namespace korb
