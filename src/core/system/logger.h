// The service's one log: every line is echoed to standard error, appended to
// the log file (rotated at 1 MiB to one ".1" backup) and kept in a bounded
// ring that the web API reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/strf.h"
#include "base/time_text.h"

namespace korb {

struct LogEntry {
  Time time;
  std::string message;
};
void to_json(nlohmann::ordered_json& j, const LogEntry& e);

class Logger {
 public:
  // The most bytes one line keeps: a longer one is cut at its end, with a
  // mark, so its header stays.
  static constexpr size_t kMaxWrite = 16384;
  static constexpr int64_t kMaxFileBytes = 1048576;
  static constexpr size_t kMaxRingBytes = 262144;

  Logger(std::string filePath, int maxEntries);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Always reports the full length given, also when the text was cut or the
  // logger is closed.
  size_t Write(std::string_view text);
  std::vector<LogEntry> GetRecent(int n) const;
  std::vector<LogEntry> GetAll() const;
  std::string GetLogFilePath() const;
  void Clear();
  void Close();

  // Where every write is echoed; tests capture it.
  void setEcho(std::FILE* f) { echo_ = f; }

 private:
  void openFile();
  void closeFile();
  void rotate();

  mutable std::shared_mutex mu_;
  std::string filePath_;
  int fd_ = -1;
  int64_t fileBytes_ = 0;
  std::deque<LogEntry> ring_;
  size_t ringBytes_ = 0;
  size_t maxLen_;
  bool closed_ = false;
  std::FILE* echo_ = stderr;
};

// The process logger: formats "[Korb] YYYY/MM/DD HH:MM:SS file.cpp:LINE: msg"
// and hands each line to the installed Logger in one Write (standard error
// while none is installed).
void setProcessLogger(Logger* logger);
void logLine(const char* file, int line, std::string_view message);

// While one lives, the lines this thread logs are dropped: a second pass
// over work whose notices the first pass logged stays quiet.
class LogSilence {
 public:
  LogSilence();
  ~LogSilence();
  LogSilence(const LogSilence&) = delete;
  LogSilence& operator=(const LogSilence&) = delete;
};

}  // namespace korb

// KLOG("[API] 启动失败: %v", err) — Go-style verbs, see base/strf.h; control
// characters inside the values are escaped (strfLog).
#define KLOG(...) ::korb::logLine(__FILE__, __LINE__, ::korb::strfLog(__VA_ARGS__))
