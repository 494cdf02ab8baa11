// The memory of a process under test, from /proc/PID/status: its resident
// size and the peak it reached since the mark was last reset. What a
// hostile input costs is the peak's rise over the size at the reset.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace korb::testing {

inline constexpr int64_t kMiB = 1024 * 1024;

// A "Vm…" line of /proc/PID/status in KiB; -1 when it is not there.
inline int64_t procStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak-memory mark of the process afresh from its present size.
inline void resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The peak resident memory of the process above rssKiB, its size at
// resetPeak, in bytes.
inline int64_t peakRise(pid_t pid, int64_t rssKiB) { return (procStatusKiB(pid, "VmHWM") - rssKiB) * 1024; }

// A bound on that rise. Built with AddressSanitizer, the service carries
// the sanitizer's shadow (a byte for every eight it touches) and its
// per-thread allocator caches on top of its own memory: the bound grows by
// that share.
inline int64_t riseBound(int64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return bytes + bytes / 8 + 2 * kMiB;
#else
  return bytes;
#endif
}

// What a sanitizer build of the service needs in its environment for the
// figures above to mean anything: freed memory is otherwise kept aside for
// a while to catch late uses, and would count as growth.
inline constexpr const char* kFlatAsanOptions = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

}  // namespace korb::testing
