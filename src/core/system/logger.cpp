/*
 * Fans each line out to an echo stream, a size-capped file and an in-memory ring under one
 * exclusive lock, which readers of the ring share. logLine holds the process lock across the whole
 * hand-off and Write then takes the logger's own, so the order is process lock first. The file
 * helpers take no lock themselves: Write, Clear and Close call them with it held. After Close the
 * ring still answers, but nothing more is added to it.
 */
#include "core/system/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files.h"

namespace korb {

void to_json(nlohmann::ordered_json& j, const LogEntry& e) {
  j = nlohmann::ordered_json{{"time", formatRFC3339(e.time)}, {"message", e.message}};
}

Logger::Logger(std::string filePath, int maxEntries)
    : filePath_(std::move(filePath)), maxLen_(maxEntries > 0 ? static_cast<size_t>(maxEntries) : 1) {
  (void)makeDirs(dirName(filePath_), 0755);
  openFile();
  // A file already over the limit at start is moved aside before the first write.
  if (fileBytes_ > kMaxFileBytes) rotate();
}

Logger::~Logger() { closeFile(); }

void Logger::openFile() {
  // Close-on-exec: engine children must not inherit the log.
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Goes straight to the echo: this can run inside Write with the lock held, and logLine would
    // come back into Write and wait on that same lock.
    std::string msg =
        fmt::format("无法打开日志文件 {}: {}\n", filePath_, pathError("open", filePath_, errno).message());
    if (echo_) {
      std::fwrite(msg.data(), 1, msg.size(), echo_);
      std::fflush(echo_);
    }
    fd_ = -1;
    return;
  }
  fd_ = fd;
  struct stat st {};
  fileBytes_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void Logger::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Logger::rotate() {
  closeFile();
  std::string backup = filePath_ + ".1";
  if (::rename(filePath_.c_str(), backup.c_str()) == 0) {
    struct stat st {};
    // A file that was already oversized keeps only its first 1048576 bytes as the backup.
    if (::stat(backup.c_str(), &st) == 0 && st.st_size > kMaxFileBytes) {
      while (::truncate(backup.c_str(), kMaxFileBytes) != 0 && errno == EINTR) {
      }
    }
  }
  openFile();
}

namespace {

// What ends a line that had to be cut.
constexpr std::string_view kCutMark = " …[已截断]\n";

// The head of an over-long write with the mark: the line keeps its prefix,
// time and source, which say what the rest was about. The cut never splits
// a character, so the line stays valid UTF-8.
std::string cutAtEnd(std::string_view text) {
  // The mark takes 16 bytes, leaving 16368. If a three-byte character starts at 16367, the byte at
  // 16368 is a continuation byte, so keep steps back to 16367 and the whole character goes.
  size_t keep = Logger::kMaxWrite - kCutMark.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += kCutMark;
  return out;
}

}  // namespace

size_t Logger::Write(std::string_view text) {
  size_t given = text.size();
  std::string cut;
  if (text.size() > kMaxWrite) {
    cut = cutAtEnd(text);
    text = cut;
  }
  std::unique_lock lk(mu_);
  if (echo_) {
    std::fwrite(text.data(), 1, text.size(), echo_);
    std::fflush(echo_);
  }
  if (closed_) return given;
  if (fd_ >= 0) {
    if (fileBytes_ + static_cast<int64_t>(text.size()) > kMaxFileBytes) rotate();
    // Rotation may have failed to reopen the file; the ring still gets the line.
    if (fd_ >= 0) {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fileBytes_ += n;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  // Room is made before the push: a line is at most 16384 bytes, far under the ring's 262144, so
  // dropping the oldest entries always frees enough.
  while (!ring_.empty() && (ring_.size() >= maxLen_ || ringBytes_ + text.size() > kMaxRingBytes)) {
    ringBytes_ -= ring_.front().message.size();
    ring_.pop_front();
  }
  ring_.push_back(LogEntry{Time::now(), std::string(text)});
  ringBytes_ += text.size();
  return given;
}

std::vector<LogEntry> Logger::GetRecent(int n) const {
  std::shared_lock lk(mu_);
  size_t want = n < 0 ? 0 : static_cast<size_t>(n);
  if (want > ring_.size()) want = ring_.size();
  return std::vector<LogEntry>(ring_.end() - static_cast<std::ptrdiff_t>(want), ring_.end());
}

std::vector<LogEntry> Logger::GetAll() const {
  std::shared_lock lk(mu_);
  return std::vector<LogEntry>(ring_.begin(), ring_.end());
}

std::string Logger::GetLogFilePath() const {
  std::shared_lock lk(mu_);
  return fd_ >= 0 ? filePath_ : std::string();
}

void Logger::Clear() {
  std::unique_lock lk(mu_);
  ring_.clear();
  ringBytes_ = 0;
  // Once closed, only the ring is emptied; the file and its backup stay as they are.
  if (closed_) return;
  closeFile();
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
  ::unlink((filePath_ + ".1").c_str());
  openFile();
}

void Logger::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  closeFile();
}

namespace {
std::mutex gProcessMu;  // one Write at a time, so lines never interleave
std::atomic<Logger*> gLogger{nullptr};
// Counted per thread and nested, so a thread's lines resume only when its last guard is gone.
thread_local int tlsSilenced = 0;
}  // namespace

LogSilence::LogSilence() { ++tlsSilenced; }
LogSilence::~LogSilence() { --tlsSilenced; }

void setProcessLogger(Logger* logger) {
  // Waits out a line being handed over, so once this returns no logLine is still using the
  // previous logger.
  std::lock_guard lk(gProcessMu);
  gLogger.store(logger);
}

void logLine(const char* file, int line, std::string_view message) {
  if (tlsSilenced > 0) return;
  LocalFields lf = localFields(std::chrono::system_clock::now());
  std::string out = fmt::format("[Korb] {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", lf.year, lf.month, lf.day,
                                lf.hour, lf.minute, lf.second, baseName(file), line);
  out += message;
  if (out.back() != '\n') out += '\n';
  std::lock_guard lk(gProcessMu);
  if (Logger* l = gLogger.load()) {
    l->Write(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace korb
