/*
 * Decides whether a geodata file counts as the enhanced edition and puts files at their target by
 * copy, unpacking or symbolic link. The tests run from cheap to costly: size, then a streamed
 * marker scan, then the record walk for a file about to be linked. Copies, unpacked files and
 * links are all built under a temporary name in the destination's directory and renamed over it,
 * so readers see the old file or the finished new one.
 */
#include "provisioning/geodata_storage.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "provisioning/geodata_records.h"

namespace korb {
namespace {

// Linux file-system magic numbers of the RAM-backed file systems. f_type is
// a signed word of the platform's width, so compare its low 32 bits.
constexpr uint32_t kTmpfsMagic = 0x01021994;
// The top bit is set, so a 32-bit signed f_type holds this as a negative number.
constexpr uint32_t kRamfsMagic = 0x858458F6;

// Only puts the working directory in front and resolves no links, so a target that is a link keeps
// its own path here. If the directory cannot be read, p comes back as given.
std::string absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  return std::string(cwd) + "/" + p;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

Status renameOver(const std::string& from, const std::string& to) {
  // A rename replaces a link at the destination itself, not the file it points to, so a target
  // linked to persistent storage can be replaced without touching the stored file.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error(strf("rename %s %s: %s", from, to, errnoText(errno))));
  }
  return {};
}

}  // namespace

std::string_view geoDataMarker(std::string_view fileName) {
  if (fileName == "geoip.dat") return "FACEBOOK";
  if (fileName == "geosite.dat") return "GEOLOCATION-!CN";
  return "";
}

bool fileContainsMarker(const std::string& path, std::string_view marker) {
  if (marker.empty()) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t len = marker.size();
  std::vector<char> buf(65535 + len);
  size_t carry = 0;
  bool found = false;
  for (;;) {
    // At most len - 1 bytes are carried over, so there is room to read each time. For "FACEBOOK"
    // that is 7 bytes: a read ending in "FACE" keeps them in front, and the next one completes the
    // match.
    ssize_t n = ::read(fd, buf.data() + carry, buf.size() - carry);
    if (n < 0 && errno == EINTR) continue;
    size_t total = carry + static_cast<size_t>(n > 0 ? n : 0);
    if (std::string_view(buf.data(), total).find(marker) != std::string_view::npos) {
      found = true;
      break;
    }
    if (n <= 0) break;  // end of file or a read error
    // Keep the tail that could be the start of a marker cut by this read.
    size_t keep = std::min(len - 1, total);
    std::memmove(buf.data(), buf.data() + total - keep, keep);
    carry = keep;
  }
  ::close(fd);
  return found;
}

int64_t geoFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool isValidGeoFile(const std::string& path, std::string_view fileName, int64_t threshold) {
  int64_t size = geoFileSize(path);
  // A missing file has size -1, which the first test rejects even for a negative threshold. The
  // scan comes last because it may read the whole file.
  return size >= 0 && size >= threshold && fileContainsMarker(path, geoDataMarker(fileName));
}

bool isPersistentGeoFile(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  auto type = static_cast<uint32_t>(fs.f_type);
  return type != kTmpfsMagic && type != kRamfsMagic;
}

bool sameFileContent(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_size != sb.st_size) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  auto da = sha256File(a);
  auto db = sha256File(b);
  return da && db && *da == *db;
}

Status copyGeoFile(const std::string& source, const std::string& destination) {
  // A unique name beside the destination, so the copy is renamed into place
  // on the same file system and the target is never half written.
  std::string tmp = dirName(destination) + "/.geo-copy-XXXXXX";
  // Only the unique name is wanted, so the descriptor is closed at once and copyFile writes to the
  // path.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(pathError("open", tmp, errno));
  ::close(fd);
  Status st = copyFile(source, tmp, 0644);
  if (st) st = renameOver(tmp, destination);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status gunzipFile(const std::string& source, const std::string& destination, mode_t mode, int64_t maxBytes) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", source, errno));
  // From here on gz owns the descriptor and gzclose closes it; only a failed gzdopen leaves that
  // to this function.
  gzFile gz = ::gzdopen(in, "rb");
  if (!gz) {
    ::close(in);
    return fail(Error(strf("gzip: cannot read %s", source)));
  }
  std::string tmp = destination + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    int err = errno;
    ::gzclose(gz);
    return fail(pathError("open", tmp, err));
  }
  Status st;
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    int n = ::gzread(gz, buf, sizeof buf);
    if (n > 0) {
      // zlib passes anything that is not gzip through unchanged.
      if (total == 0 && ::gzdirect(gz)) {
        st = fail(Error("gzip: not in gzip format"));
        break;
      }
      total += n;
      // Checked before the write, so the temporary never exceeds the limit. With maxBytes 40000, a
      // full first chunk of 32768 is written, while a second would make 65536 and stops the loop.
      if (maxBytes > 0 && total > maxBytes) {
        st = fail(Error(strf("gzip: 解压后超过大小上限 (%d 字节)", maxBytes)));
        break;
      }
    }
    if (n < 0) {
      int code = 0;
      const char* why = ::gzerror(gz, &code);
      st = fail(Error(strf("gzip: %s", why ? why : "invalid data")));
      break;
    }
    if (n == 0) {
      // A stream cut short ends like a complete one; zlib only says so here.
      int code = Z_OK;
      ::gzerror(gz, &code);
      if (code != Z_OK && code != Z_STREAM_END) st = fail(Error("gzip: unexpected EOF"));
      break;
    }
    bool written = true;
    for (int off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = fail(pathError("write", tmp, errno));
        written = false;
        break;
      }
      off += static_cast<int>(w);
    }
    if (!written) break;
  }
  ::gzclose(gz);
  // Closing can report a delayed write error, which must prevent the rename; an earlier error is
  // kept as the more telling one.
  if (::close(out) != 0 && st) st = fail(pathError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (auto renamed = renameOver(tmp, destination); !renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  return {};
}

bool reuseGeoDataFile(std::string_view fileName, const std::string& candidate, const std::string& target,
                      int64_t threshold) {
  std::string real = realPath(candidate);
  // Without this test, a candidate that resolves to the target itself would be replaced by a link
  // pointing at itself.
  if (real.empty() || real == absolutePath(target)) return false;
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<int64_t>(st.st_size) < threshold || !fileContainsMarker(real, geoDataMarker(fileName))) return false;
  if (!checkGeoDataRecords(real, fileName)) return false;
  // A valid target with other content (a newer download) is kept.
  if (geoFileSize(target) >= 0 && isValidGeoFile(target, fileName, threshold) && !sameFileContent(real, target)) {
    return false;
  }
  // Already linked there, so nothing is to be done. A missing target resolves to "" and cannot
  // match.
  if (realPath(target) == real) return true;

  // A unique name beside the target for the new link, renamed over it so
  // the target is never missing.
  std::string link = dirName(target) + "/.geo-link-XXXXXX";
  int fd = ::mkstemp(link.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(link.c_str());
  int rc;
  // symlink does not replace an existing path, which is why the placeholder was removed. The link
  // holds the absolute real path and so works from any directory.
  do {
    rc = ::symlink(real.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  if (::rename(link.c_str(), target.c_str()) != 0) {
    ::unlink(link.c_str());
    return false;
  }
  return true;
}

bool reusePersistentGeoData(std::string_view fileName, const std::string& target, const std::vector<std::string>& dirs,
                            int64_t threshold) {
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + std::string(fileName);
    // Storage is tested first, since linking to a file in RAM would save no memory. A candidate
    // that fails either test just passes the turn to the next directory.
    if (isPersistentGeoFile(candidate) && reuseGeoDataFile(fileName, candidate, target, threshold)) return true;
  }
  return false;
}

}  // namespace korb
