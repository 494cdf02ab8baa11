#include "provisioning/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/files.h"

namespace korb {

Result<StagedFile> StagedFile::create(const std::string& destination) {
  StagedFile f;
  f.destination_ = destination;
  // mkdtemp makes the directory with mode 0700 and fails rather than reuse
  // anything that is already there.
  std::string tmpl = dirName(destination) + "/." + baseName(destination) + ".part-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(errorf("创建文件失败: %w", pathError("mkdir", tmpl, errno)));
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
  dir_.clear();
  return {};
}

}  // namespace korb
