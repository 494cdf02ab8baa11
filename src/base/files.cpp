/*
 * Wraps POSIX file calls in functions that mostly return a value or an Error naming the operation
 * and the path. Replacing a file goes through StreamedFile: create opens a temp file beside the
 * target, write fills it, and commit renames it over the target, so a reader sees the old content
 * or the new and not a mixture. A StreamedFile dropped before commit removes its temp file; those
 * left by a process that died are swept once per path, before create opens its own. writeFile and
 * copyFile write in place instead.
 */
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/random.h"

namespace korb {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Go prints errno texts in lower case ("no such file or directory").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    // Only a lone capital is lowered; a text whose second letter is a capital too, as in an
    // acronym, stays as it is.
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

// A trailing slash is not stripped: "/a/b" gives "/a", but "/a/b/" gives "/a/b". "/a" gives "/"
// and a plain "a" gives ".".
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Trailing slashes go first, so "/a/b/" gives "b", while "/" itself gives an empty name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

namespace {

// The file, or past cap bytes an error; one byte more than the cap is read
// to tell a larger file, never the rest.
Result<std::string> readUpTo(const std::string& path, std::optional<size_t> cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string out;
  // Room for the whole file at once: growing a large text by doubling holds
  // one and a half times its size for a moment.
  struct stat st {};
  // The size is only a hint for reserving: the loop below reads until end of file whatever it
  // says. A size over the cap reserves nothing, since the read is going to fail.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      (!cap || static_cast<uint64_t>(st.st_size) <= *cap)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    // Here out holds at most cap bytes, so room is at least 1 and a read of 0 bytes can only mean
    // end of file. With cap 10 and 10 bytes held, room is 1.
    const size_t room = cap ? *cap + 1 - out.size() : sizeof buf;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (cap && out.size() > *cap) {
      ::close(fd);
      return fail(Error(fmt::format("read {}: larger than {} bytes", path, *cap)));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readUpTo(path, std::nullopt); }

Result<std::string> readFileCapped(const std::string& path, size_t maxBytes) { return readUpTo(path, maxBytes); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories usually carry the execute bit as well, so the test for a regular file is needed.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Makes missing parents first by recursion, which ends at a directory that exists or at "/", its
// own parent. Directories already there keep their mode.
Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || isDirectory(dir)) return {};
  std::string parent = dirName(dir);
  if (parent != dir) {
    if (auto st = makeDirs(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Someone else may have made the entry since the check above; that is fine as long as it is a
    // directory.
    if (errno != EEXIST) return fail(pathError("mkdir", dir, errno));
    if (!isDirectory(dir)) return fail(pathError("mkdir", dir, ENOTDIR));
  }
  return {};
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data, so the loop goes on with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Drawn from the kernel each time: a per-thread generator would repeat its
// sequence in a forked child and collide with a temp file left behind.
std::string tempSuffix() {
  uint64_t r = 0;
  if (!randomBytes(reinterpret_cast<uint8_t*>(&r), sizeof r)) {
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  // Padded to 16 digits because isTempFileOf insists on that length: 255 gives
  // ".tmp-00000000000000ff". The two must change together.
  return fmt::format(".tmp-{:016x}", r);
}

// Whether name is target's name followed by a suffix of tempSuffix's form.
bool isTempFileOf(std::string_view name, std::string_view target) {
  constexpr std::string_view kMark = ".tmp-";
  if (!name.starts_with(target)) return false;
  name.remove_prefix(target.size());
  if (!name.starts_with(kMark)) return false;
  name.remove_prefix(kMark.size());
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = StreamedFile::create(path, mode);
  if (!file) return fail(file.error());
  (void)file->write(data);
  // StreamedFile remembers a failed write and commit returns it, which is why the status of write
  // is ignored above.
  return file->commit(true);
}

Result<StreamedFile> StreamedFile::create(std::string path, mode_t mode) {
  sweepStaleTempFiles(path);
  std::string tmp;
  int fd = -1;
  // A new suffix is tried only when the name is taken; another error would just repeat, so it ends
  // the loop.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = path + tempSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(pathError("open", tmp, errno));
  // The umask may have narrowed the creation mode; the file must end up with
  // exactly the mode asked for (0600 for files holding credentials).
  if (::fchmod(fd, mode) != 0) {
    Error e = pathError("chmod", tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  return StreamedFile(std::move(path), std::move(tmp), fd);
}

StreamedFile::StreamedFile(StreamedFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      status_(std::move(other.status_)) {}

StreamedFile::~StreamedFile() { discard(); }

void StreamedFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

Status StreamedFile::write(std::string_view data) {
  // The first failure sticks: nothing more is written, and commit then removes the temp file and
  // returns that failure.
  if (status_ && fd_ >= 0) status_ = writeAll(fd_, data, tmp_);
  return status_;
}

Status StreamedFile::commit(bool sync) {
  if (fd_ < 0) return fail(pathError("write", tmp_, EBADF));
  // The data must be on disk before the rename, or a power cut could leave the target's name on an
  // empty or partial file.
  if (status_ && sync && ::fsync(fd_) != 0) status_ = fail(pathError("sync", tmp_, errno));
  if (!status_) {
    discard();
    return status_;
  }
  // With the descriptor taken out first, the destructor's discard neither closes it a second time
  // nor unlinks the temp name.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp_.c_str());
    return fail(pathError("close", tmp_, e));
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_.c_str());
    return fail(Error(fmt::format("rename {} {}: {}", tmp_, path_, errnoText(e))));
  }
  if (sync) {
    // Syncing the directory is what makes the rename itself last through a power cut.
    int dfd = ::open(dirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // best effort: some file systems refuse fsync on directories
      ::close(dfd);
    }
  }
  return {};
}

// An existing file is emptied first, so a failure leaves it partly written. The mode counts only
// when the file is created, and the umask narrows it.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st) return fail(pathError("close", path, errno));
  return st;
}

Result<std::string> writePrivateTempFile(std::string pattern, int suffixLength, std::string_view data) {
  // mkstemps fills in the XXXXXX in place, so pattern becomes the file's real name, used in later
  // errors and returned. suffixLength counts the characters after the Xs, 3 for ".sh". On success
  // the file is left for the caller to remove.
  int fd = ::mkstemps(pattern.data(), suffixLength);
  if (fd < 0) return fail(pathError("open", pattern, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = pathError("write", pattern, errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return fail(e);
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) {
    Error e = pathError("close", pattern, errno);
    ::unlink(pattern.c_str());
    return fail(e);
  }
  return pattern;
}

Status writeFileFresh(const std::string& path, std::string_view data, mode_t mode) {
  // Whatever sits at the path (a stale file, a link planted in a shared
  // directory) goes first; O_EXCL then refuses anything that reappears.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // On Linux unlink answers EISDIR for a directory; rmdir then removes it only if it is empty.
    if (errno != EISDIR || ::rmdir(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  auto st = writeAll(fd, data, path);
  if (st && ::fchmod(fd, mode) != 0) st = fail(pathError("chmod", path, errno));
  if (::close(fd) != 0 && st) st = fail(pathError("close", path, errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

Result<std::string> keepAside(const std::string& path, std::string_view suffix) {
  auto content = readFile(path);
  if (!content) return fail(content.error());
  std::string dest = path + std::string(suffix);
  // The original stays where it is; an earlier copy at dest is replaced.
  if (auto st = writeFileAtomic(dest, *content, 0600); !st) return fail(st.error());
  return dest;
}

Result<std::string> moveAside(const std::string& path, std::string_view suffix) {
  std::string dest = path + std::string(suffix);
  if (::rename(path.c_str(), dest.c_str()) != 0) {
    return fail(Error(fmt::format("rename {} {}: {}", path, dest, errnoText(errno))));
  }
  // Best effort, as after a replacement: the file may come back after a
  // power cut, and is moved again then.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return dest;
}

Status copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(pathError("open", dst, e));
  }
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(out);
      ::close(in);
      return fail(pathError("read", src, e));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(out);
        ::close(in);
        return fail(pathError("write", dst, e));
      }
      off += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) return fail(pathError("close", dst, errno));
  // The mode given to open is ignored for an existing dst and narrowed by the umask for a new one,
  // so it is set again here.
  if (::chmod(dst.c_str(), mode) != 0) return fail(pathError("chmod", dst, errno));
  return {};
}

// Moves rather than copies: src is removed, but only once the copy is complete. Unlike a rename
// this works across file systems. If the unlink fails, both files remain.
Status copyExecutableFile(const std::string& src, const std::string& dst) {
  if (auto st = copyFile(src, dst, 0755); !st) return st;
  if (::unlink(src.c_str()) != 0) return fail(pathError("remove", src, errno));
  return {};
}

int sweepStaleTempFiles(const std::string& path) {
  // One flag per path the process keeps (a handful); a sweep of one path
  // holds back only the writers of that path.
  static std::mutex mu;
  // The map is never freed, so it can still be used while the process exits. Its entries do not
  // move, so the flag's address stays good after the mutex is released.
  static auto* swept = new std::map<std::string, std::once_flag>;
  std::once_flag* once = nullptr;
  {
    std::lock_guard lk(mu);
    once = &(*swept)[path];
  }
  int removed = 0;
  // Runs once per path because a later sweep could delete a temp file another thread is still
  // writing. Callers with the same path wait here until the first sweep ends; later calls return
  // 0.
  std::call_once(*once, [&] { removed = removeStaleTempFiles(path); });
  return removed;
}

int removeStaleTempFiles(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::error_code ec;
  int removed = 0;
  // With ec passed, a directory that cannot be opened gives an empty loop and a result of 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // For base "a.json", "a.json.tmp-00000000000000ff" matches, while "a.json.tmp-ff" and
    // "b.json.tmp-00000000000000ff" are left alone.
    if (!isTempFileOf(name, base) || entry.is_directory(ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace korb
