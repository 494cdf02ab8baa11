// What router the service runs on: collected once at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/http_client.h"

namespace korb {

struct SystemInfo {
  std::string name;
  std::string model;
  std::string mac;
  std::string deviceSerial;
  std::string wanIP;
  std::string publicIP;
  std::string firmwareVersion;
  std::string kernelVersion;

  // Model names a low-end board, or the router has 320 MB or less.
  bool IsLowEndDevice(const Env& env) const;
};

// The public what-is-my-IP services asked in order; tests point them at a
// local server.
struct PublicIPServices {
  std::string first = "http://ifconfig.me";
  std::string second = "http://ipinfo.io/ip";
  std::string third = "http://icanhazip.com";

  // TANDU_PUBLIC_IP_SERVICES="url1,url2,url3" replaces the list; set but
  // empty, no service is asked.
  static PublicIPServices fromEnvironment();
};

// Files that describe the machine are read, and tools run, through env.
SystemInfo CollectSystemInfo(const Env& env);
SystemInfo CollectSystemInfo(const Env& env, const PublicIPServices& services);

std::string getHostname();
std::string getModel(const Env& env);
std::string getWANMAC(const Env& env);
std::string getDeviceSerial(const Env& env);
std::string generateUUID();
std::string getWANIP();
std::string getPublicIP(const PublicIPServices& services = {});
std::string getFirmwareVersion(const Env& env);
std::string getKernelVersion(const Env& env);
Result<int64_t> readTotalMemMB(const Env& env);
int64_t getAvailableMemoryMB(const Env& env);
bool isLowEndDevice(const Env& env, const SystemInfo* info);
void LogDeviceInfo(const SystemInfo& info);

}  // namespace korb
