#include "core/engine/version_cache.h"

#include <sys/stat.h>

namespace korb {

bool EngineVersionCache::keyOf(const std::string& path, FileKey& key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  key.path = path;
  key.size = static_cast<int64_t>(st.st_size);
  key.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  key.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

std::string EngineVersionCache::get(const std::string& path, const Asker& ask) {
  FileKey key;
  const bool present = keyOf(path, key);
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    if (present && cached_ && key_ == key) return version_;
    generation = generation_;
  }
  std::string version = ask(path);
  // The file may have changed while it was asked: the answer belongs to the
  // key read before, and a newer file is asked again next time.
  // Only an answer is kept: a run that failed (a time-out on a busy
  // router, a file still being written) is tried again next time.
  if (present && !version.empty()) {
    std::lock_guard lk(mu_);
    if (generation != generation_) return version;  // replaced meanwhile: ask again next time
    cached_ = true;
    key_ = key;
    version_ = version;
  }
  return version;
}

void EngineVersionCache::reset() {
  std::lock_guard lk(mu_);
  cached_ = false;
  version_.clear();
  ++generation_;
}

}  // namespace korb
