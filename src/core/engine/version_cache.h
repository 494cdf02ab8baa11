// Status answers show the engine's version on every poll; running the
// engine for it each time costs a process start of a large binary on a
// small router. The answer is kept per executable file and asked again
// only when the file changes (another path, size or modification time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace korb {

class EngineVersionCache {
 public:
  // Runs the executable at path (already rebased) and reads its version;
  // "" when it cannot tell.
  using Asker = std::function<std::string(const std::string& path)>;

  // The version of the file at path: the cached answer while the file is
  // the one it was asked of, else ask's answer (kept when it is one). A
  // missing file, or one that gave no answer, is asked every time. ask runs
  // without the lock held.
  std::string get(const std::string& path, const Asker& ask);
  // Forgets the answer (after the executable was replaced in place within
  // the file system's time resolution).
  void reset();

 private:
  struct FileKey {
    std::string path;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
    bool operator==(const FileKey&) const = default;
  };
  static bool keyOf(const std::string& path, FileKey& key);

  std::mutex mu_;
  bool cached_ = false;
  uint64_t generation_ = 0;  // counts resets: an answer asked across one is not kept
  FileKey key_;
  std::string version_;
};

}  // namespace korb
