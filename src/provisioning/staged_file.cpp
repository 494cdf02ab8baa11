#include "provisioning/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace korb {
namespace {

constexpr std::string_view kStagingMark = ".part-";
constexpr size_t kStagingSuffix = 6;  // mkdtemp's XXXXXX

std::string stagingPrefix(const std::string& destination) {
  return "." + baseName(destination) + std::string(kStagingMark);
}

// The staging folders of this process's downloads in progress. A folder is
// made and entered here under the lock, so a sweep that sees a folder
// finds it here unless it is a dead process's.
std::mutex& stagingMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& liveStaging() {
  static auto* dirs = new std::set<std::string>;
  return *dirs;
}

void forgetStaging(const std::string& dir) {
  std::lock_guard lk(stagingMu());
  liveStaging().erase(dir);
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::string& destination) {
  StagedFile f;
  f.destination_ = destination;
  // mkdtemp makes the directory with mode 0700 and fails rather than reuse
  // anything that is already there.
  std::string tmpl = dirName(destination) + "/" + stagingPrefix(destination) + "XXXXXX";
  {
    std::lock_guard lk(stagingMu());
    if (!::mkdtemp(tmpl.data())) return fail(errorf("创建文件失败: %w", pathError("mkdir", tmpl, errno)));
    liveStaging().insert(tmpl);
  }
  f.dir_ = tmpl;
  f.path_ = f.dir_ + "/" + baseName(destination);
  f.fd_ = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd_ < 0) return fail(errorf("创建文件失败: %w", pathError("open", f.path_, errno)));
  return f;
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      path_(std::move(o.path_)),
      destination_(std::move(o.destination_)),
      fd_(std::exchange(o.fd_, -1)),
      size_(o.size_),
      committed_(std::exchange(o.committed_, true)) {
  o.dir_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_ = std::exchange(o.dir_, std::string());
    path_ = std::move(o.path_);
    destination_ = std::move(o.destination_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    committed_ = std::exchange(o.committed_, true);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dir_.empty()) return;
  if (!committed_) ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
  forgetStaging(dir_);
  dir_.clear();
}

Status StagedFile::write(std::string_view data) {
  if (fd_ < 0) return fail(pathError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("write", path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  return {};
}

Status StagedFile::finish() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("sync", path_, err));
  }
  if (::close(fd) != 0) return fail(pathError("close", path_, errno));
  return {};
}

Status StagedFile::commit(mode_t mode) {
  if (auto st = finish(); !st) return st;
  if (::chmod(path_.c_str(), mode) != 0) return fail(pathError("chmod", path_, errno));
  if (::rename(path_.c_str(), destination_.c_str()) != 0) {
    return fail(Error(strf("rename %s %s: %s", path_, destination_, errnoText(errno))));
  }
  committed_ = true;
  ::rmdir(dir_.c_str());
  forgetStaging(dir_);
  dir_.clear();
  return {};
}

int removeStaleStaging(const std::string& destination) {
  const std::string dir = dirName(destination);
  const std::string prefix = stagingPrefix(destination);
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kStagingSuffix || name.rfind(prefix, 0) != 0) continue;
    // Built as create() builds it, so the registry knows it by this text.
    const std::string path = dir + "/" + name;
    struct stat st {};
    // A link or another user's folder of that name is not ours to clear.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    {
      std::lock_guard lk(stagingMu());
      if (liveStaging().count(path)) continue;
    }
    // remove_all takes links inside for what they are, never their targets.
    std::filesystem::remove_all(path, ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace korb
