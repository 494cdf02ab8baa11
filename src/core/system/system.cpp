#include "core/system/system.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "base/command.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/text_fields.h"
#include "base/time_text.h"
#include "core/system/logger.h"

namespace korb {
namespace {

constexpr const char* kDeviceIDFile = "/etc/tandu-device-id";

// Standard output of a command that succeeded, else nothing.
std::optional<std::string> commandOutput(const Env& env, std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.timeout = std::chrono::seconds(10);
  auto r = env.commands().run(c);
  if (!r || !r->ok()) return std::nullopt;
  return r->out;
}

bool parseInt64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string getHostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "OpenWrt";
  return buf;
}

std::string getModel(const Env& env) {
  if (auto m = readFile(env.system("/tmp/sysinfo/model"))) return std::string(trimASCIISpace(*m));
  auto out = commandOutput(env, {"cat", env.system("/proc/cpuinfo")});
  if (!out) return "Unknown";
  // The first such line decides, even when nothing follows its ":".
  std::optional<std::string> result;
  forEachLine(*out, [&](std::string_view line) {
    if (!(line.starts_with("machine") || line.starts_with("model name"))) return true;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    result = std::string(trimASCIISpace(line.substr(colon + 1)));
    return false;
  });
  return result.value_or("Unknown");
}

std::string getWANMAC(const Env& env) {
  for (const char* ifname : {"eth0", "eth1", "wan", "br-wan"}) {
    auto mac = readFile(env.system(fmt::format("/sys/class/net/{}/address", ifname)));
    if (!mac) continue;
    std::string_view m = trimASCIISpace(*mac);
    if (!m.empty() && m != "00:00:00:00:00:00") return std::string(m);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    std::string found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen == 0) continue;
      bool allZero = std::all_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](unsigned char b) { return b == 0; });
      if (allZero) continue;
      found = hexText(ll->sll_addr, ll->sll_halen, ":");
      break;
    }
    ::freeifaddrs(list);
    if (!found.empty()) return found;
  }
  return "00:00:00:00:00:00";
}

std::string generateUUID() {
  if (auto id = randomSelfHostedUUID()) return *id;
  LocalFields lf = localFields(std::chrono::system_clock::now());
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}-{:06}", lf.year, lf.month, lf.day, lf.hour, lf.minute, lf.second,
                     lf.microsecond);
}

std::string getDeviceSerial(const Env& env) {
  for (const char* p : {"/proc/device-tree/serial-number", "/sys/firmware/devicetree/base/serial-number"}) {
    auto content = readFile(env.system(p));
    if (!content) continue;
    std::string v(trimASCIISpace(*content));
    while (!v.empty() && v.back() == '\0') v.pop_back();
    if (!v.empty()) {
      KLOG("[设备标识] 从 %s 读取序列号: %s", p, v);
      return v;
    }
  }
  for (const char* key : {"SN", "CSN"}) {
    auto out = commandOutput(env, {"fw_printenv", key});
    if (!out) continue;
    std::string_view t = trimASCIISpace(*out);
    std::string prefix = std::string(key) + "=";
    if (!t.starts_with(prefix)) continue;
    std::string v(t.substr(prefix.size()));
    if (v.empty()) continue;
    KLOG("[设备标识] 从 fw_printenv %s 读取: %s", key, v);
    return v;
  }
  std::string idPath = env.fixed(kDeviceIDFile);
  // Written once, when missing: a write cut short would otherwise leave
  // its temp file for good.
  sweepStaleTempFiles(idPath);
  if (auto content = readFile(idPath)) {
    std::string v(trimASCIISpace(*content));
    if (!v.empty()) {
      KLOG("[设备标识] 从 %s 读取UUID: %s", idPath, v);
      return v;
    }
  }
  std::string id = generateUUID();
  Status st = makeDirs(dirName(idPath), 0755);
  if (st) st = writeFileAtomic(idPath, id, 0644);
  if (st) {
    KLOG("[设备标识] 生成并保存UUID: %s → %s", id, idPath);
  } else {
    KLOG("[设备标识] 写入 %s 失败: %v，使用临时UUID", idPath, st.error());
  }
  return id;
}

std::string getWANIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  std::string out;
  // A UDP connect only picks the route and source address; nothing is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {0};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::string getPublicIP(const PublicIPServices& services) {
  HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.maxBody = 64 << 10;
  HttpClient client(opts);
  for (const std::string* url : {&services.first, &services.second, &services.third}) {
    if (url->empty()) continue;
    auto resp = client.get(*url);
    if (!resp) continue;
    std::string_view body = trimASCIISpace(resp->body);
    if (!body.empty() && body.size() <= 45) return std::string(body);
  }
  return "";
}

std::string getFirmwareVersion(const Env& env) {
  auto content = readFile(env.system("/etc/openwrt_release"));
  if (!content) return "";
  std::string result;
  forEachLine(*content, [&](std::string_view line) {
    if (!line.starts_with("DISTRIB_RELEASE=")) return true;
    result = std::string(trimChars(line.substr(16), "'\""));
    return false;
  });
  return result;
}

std::string getKernelVersion(const Env& env) {
  auto out = commandOutput(env, {"uname", "-r"});
  return out ? std::string(trimASCIISpace(*out)) : std::string();
}

Result<int64_t> readTotalMemMB(const Env& env) {
  auto content = readFile(env.system("/proc/meminfo"));
  if (!content) return fail(content.error());
  std::optional<Result<int64_t>> result;
  forEachLine(*content, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return true;
    auto f = splitFields(line);
    if (f.size() < 2) return true;
    int64_t kb = 0;
    if (!parseInt64(f[1], kb)) {
      result = fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", f[1])));
    } else {
      result = kb / 1024;
    }
    return false;
  });
  if (!result) return fail("未解析到 MemTotal");
  return *result;
}

int64_t getAvailableMemoryMB(const Env& env) {
  auto content = readFile(env.system("/proc/meminfo"));
  if (!content) return 64;
  std::map<std::string, int64_t, std::less<>> mb;
  forEachLine(*content, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 2) return true;
    std::string_view name = f[0];
    if (name.ends_with(':')) name.remove_suffix(1);
    int64_t kb = 0;
    if (parseInt64(f[1], kb)) mb[std::string(name)] = kb / 1024;
    return true;
  });
  auto get = [&](std::string_view k) {
    auto it = mb.find(k);
    return it == mb.end() ? int64_t{0} : it->second;
  };
  if (int64_t avail = get("MemAvailable"); avail > 0) return avail;
  if (int64_t sum = get("MemFree") + get("Buffers") + get("Cached"); sum > 0) return sum;
  return 64;
}

bool isLowEndDevice(const Env& env, const SystemInfo* info) {
  if (!info) return false;
  const std::string model = asciiLower(trimASCIISpace(info->model));
  static const char* const kBoards[] = {"r2s",    "r2c",     "r3s",    "r4s",     "r4se",   "r5s",
                                        "nanopi", "nano pi", "ax1800", "x96mini", "rk3566", "rk3568"};
  for (const char* b : kBoards) {
    if (model.find(b) != std::string::npos) return true;
  }
  auto total = readTotalMemMB(env);
  return total && *total > 0 && *total <= 320;
}

bool SystemInfo::IsLowEndDevice(const Env& env) const { return isLowEndDevice(env, this); }

PublicIPServices PublicIPServices::fromEnvironment() {
  const char* env = std::getenv("TANDU_PUBLIC_IP_SERVICES");
  if (!env) return {};
  // A comma list; empty turns the lookup off (sandboxes and tests stay offline).
  PublicIPServices s{"", "", ""};
  std::string* slots[] = {&s.first, &s.second, &s.third};
  const std::vector<std::string_view> pieces = splitOn(env, ',');
  for (size_t i = 0; i < std::size(slots) && i < pieces.size(); ++i) *slots[i] = trimASCIISpace(pieces[i]);
  return s;
}

SystemInfo CollectSystemInfo(const Env& env) { return CollectSystemInfo(env, PublicIPServices::fromEnvironment()); }

SystemInfo CollectSystemInfo(const Env& env, const PublicIPServices& services) {
  SystemInfo info;
  info.name = getHostname();
  info.model = getModel(env);
  info.mac = getWANMAC(env);
  info.deviceSerial = getDeviceSerial(env);
  info.wanIP = getWANIP();
  info.publicIP = getPublicIP(services);
  info.firmwareVersion = getFirmwareVersion(env);
  info.kernelVersion = getKernelVersion(env);
  return info;
}

void LogDeviceInfo(const SystemInfo& info) {
  KLOG("设备名称: %s", info.name);
  KLOG("设备型号: %s", info.model);
  KLOG("MAC地址: %s", info.mac);
  KLOG("设备序列号: %s", info.deviceSerial);
  KLOG("WAN IP: %s", info.wanIP);
  KLOG("公网IP: %s", info.publicIP);
  KLOG("固件版本: %s", info.firmwareVersion);
  KLOG("内核版本: %s", info.kernelVersion);
}

}  // namespace korb
