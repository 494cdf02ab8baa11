// Memory figures of a running process as the kernel reports them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace korb::bench {

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM", "RssAnon", …); -1
// when the process or the field is not there.
inline long statusKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

inline long statusKB(const std::string& key) { return statusKB(::getpid(), key); }

}  // namespace korb::bench
