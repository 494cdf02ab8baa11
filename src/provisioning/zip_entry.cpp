/*
 * Checks one named entry of a zip archive and unpacks it through libzip, bounding both the
 * directory read and the bytes written. checkZipEntry and unzipEntry each open the archive anew
 * through a ZipReader, look up the entry's index and release everything on return. Libzip gets its
 * bytes from the ArchiveSource callback, which meters them until the archive is open and then
 * lifts its bound. unzipEntry looks at neither the kind nor the declared size of the entry; its
 * own limit is the running count in copyEntry.
 */
#include "provisioning/zip_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/files.h"
#include "core/system/logger.h"

namespace korb {
namespace {

// The Unix file types as archives store them, whatever this system's values.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeRegular = 0100000;
constexpr uint32_t kTypeSymlink = 0120000;
constexpr uint32_t kDosDirectory = 0x10;

// The archive file as libzip reads it, counting what it reads while the
// directory is opened: libzip reads the whole directory and keeps every
// entry of it before a caller can look at one.
class ArchiveSource {
 public:
  ArchiveSource(int fd, uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
  ~ArchiveSource() { zip_error_fini(&error_); }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // From here on the unpacker reads entries: no bound but the caller's.
  void opened() { budget_ = -1; }
  // Lets ZipReader::open name the directory bound as the cause, where libzip would report only a
  // generic read error.
  bool overBudget() const { return overBudget_; }

  // Libzip passes back the pointer given to zip_source_function_create, so the ArchiveSource has
  // to outlive the zip_t built on it.
  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<ArchiveSource*>(self)->handle(data, len, cmd);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // The position is kept here and reads use pread, so opening the source again needs no seek
        // on the descriptor.
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<char*>(data), len);
      // Nothing to release: the descriptor and this object both belong to ZipReader.
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      // Declares a seekable, read-only source; a write command ends in the default case.
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    if (pos_ >= size_) return 0;
    // Cut to what the file still holds before the budget is charged: with 100 bytes left, a
    // request for 4096 costs 100.
    len = std::min<zip_uint64_t>(len, size_ - pos_);
    if (budget_ >= 0) {
      // A request that does not fit is refused whole, not shortened, because a short read would
      // look like a truncated file. The budget starts at 1048576 + 65536 = 1114112 bytes and is
      // shared by all reads made during opening, repeated ones included.
      if (len > static_cast<uint64_t>(budget_)) {
        overBudget_ = true;
        zip_error_set(&error_, ZIP_ER_READ, EFBIG);
        return -1;
      }
      budget_ -= static_cast<int64_t>(len);
    }
    ssize_t got;
    do {
      got = ::pread(fd_, out, static_cast<size_t>(len), static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      zip_error_set(&error_, ZIP_ER_READ, errno);
      return -1;
    }
    pos_ += static_cast<uint64_t>(got);
    return got;
  }

  int fd_;
  uint64_t size_;
  uint64_t pos_ = 0;
  // The directory fits in the bound, with the end of the file that is read
  // to find it.
  int64_t budget_ = kZipDirectoryMaxBytes + 64 * 1024;
  bool overBudget_ = false;
  zip_error_t error_;
};

// An archive opened for reading; everything it holds goes with it.
class ZipReader {
 public:
  ZipReader() = default;
  // The order matters: zip_discard still sends close and free commands to source_, so that object
  // goes after the archive, and the descriptor it reads goes last. Each step also copes with an
  // open that failed halfway.
  ~ZipReader() {
    if (zip_) zip_discard(zip_);
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Call once per reader, before find or get; on failure the destructor cleans up whatever was
  // already acquired.
  Status open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(errorf("打开 zip 失败: %w", pathError("open", path, errno)));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errorf("打开 zip 失败: %w", pathError("stat", path, errno)));
    source_ = std::make_unique<ArchiveSource>(fd_, static_cast<uint64_t>(st.st_size));
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&ArchiveSource::call, source_.get(), &err);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
      // zip_open_from_source takes ownership of src only on success. After a failure it is freed
      // here, while source_ is still there to answer the free command.
      if (!zip_) zip_source_free(src);
    }
    if (!zip_) {
      // Built before zip_error_fini, since the text from zip_error_strerror belongs to err.
      Error why = source_->overBudget() ? Error(strf("central directory larger than %d bytes", kZipDirectoryMaxBytes))
                                        : Error(zip_error_strerror(&err));
      zip_error_fini(&err);
      return fail(errorf("打开 zip 失败: %w", why));
    }
    zip_error_fini(&err);
    source_->opened();
    return {};
  }

  // The index of the one entry named exactly name.
  Result<zip_uint64_t> find(const std::string& name) const {
    // Every entry, not libzip's name lookup, which answers with the first
    // of several.
    std::optional<zip_uint64_t> found;
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      // Raw names are compared byte for byte, without libzip converting their encoding; an entry
      // whose name cannot be had is passed over.
      const char* entry = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!entry || name != entry) continue;
      if (found) return fail(strf("zip 中有多个 %s", name));
      found = static_cast<zip_uint64_t>(i);
    }
    if (!found) return fail(strf("zip 中未找到 %s", name));
    return *found;
  }

  zip_t* get() const { return zip_; }

 private:
  int fd_ = -1;
  std::unique_ptr<ArchiveSource> source_;
  zip_t* zip_ = nullptr;
};

// Streams the entry to out in chunks of up to 32 KiB. On failure the file may hold part of the
// content, which unzipEntry removes.
Status copyEntry(zip_file_t* entry, int out, const std::string& name, const std::string& path, int64_t maxBytes) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) return fail(errorf("读取 %s 失败: %w", name, Error(zip_error_strerror(zip_file_get_error(entry)))));
    if (n == 0) return {};
    total += n;
    // Tested before the chunk is written, so the file never exceeds maxBytes. With a limit of
    // 40000 and full chunks, the first 32768 bytes are written and the second chunk, making 65536,
    // is refused.
    if (total > maxBytes) return fail(unpackCapError(name, maxBytes));
    // write may take fewer bytes than offered; off advances by what it took and the rest is
    // offered again.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errorf("写入文件失败: %w", pathError("write", path, errno)));
      off += w;
    }
  }
}

}  // namespace

Error unpackCapError(const std::string& name, int64_t maxBytes) {
  return Error(strf("%s 超过大小上限 (%d 字节)", name, maxBytes)).withDetail(UnpackCapDetail{});
}

Status checkZipEntry(const std::string& archive, const std::string& name, int64_t maxBytes) {
  ZipReader zip;
  if (auto st = zip.open(archive); !st) return st;
  auto index = zip.find(name);
  if (!index) return fail(index.error());
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip.get(), *index, 0, &opsys, &attributes) != 0) {
    return fail(errorf("打开 zip 失败: %w", Error(zip_error_strerror(zip_get_error(zip.get())))));
  }
  // The Unix mode in the upper half, read whatever system the archive names:
  // the unzip tool honours it for several besides Unix. No type at all is
  // what archives made elsewhere carry for a file.
  const uint32_t type = (attributes >> 16) & kTypeMask;
  // A plain file of mode 0644 has 0x81A4 in the upper half, which masks to 0100000 and passes; a
  // link's 0xA1FF masks to 0120000 and stops here.
  if (type == kTypeSymlink) return fail(strf("zip 中的 %s 是符号链接", name));
  // The DOS directory bit is tested as well, because an entry without a Unix type can still be
  // marked as a directory there.
  if ((type != 0 && type != kTypeRegular) || (attributes & kDosDirectory) != 0) {
    return fail(strf("zip 中的 %s 不是普通文件", name));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // Success alone does not promise a size: libzip flags the fields it filled in, and st.size
  // counts only with its flag set.
  if (zip_stat_index(zip.get(), *index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return fail(errorf("打开 zip 失败: %w", Error(zip_error_strerror(zip_get_error(zip.get())))));
  }
  // A size equal to maxBytes is accepted, as it is in copyEntry.
  if (st.size > static_cast<uint64_t>(maxBytes)) return fail(unpackCapError(name, maxBytes));
  return {};
}

Status unzipEntry(const std::string& archive, const std::string& name, const std::string& dir, int64_t maxBytes) {
  ZipReader zip;
  if (auto st = zip.open(archive); !st) return st;
  auto index = zip.find(name);
  if (!index) return fail(index.error());
  // Declared after zip, so it is destroyed first: the entry must be closed before its archive is
  // discarded.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(zip.get(), *index, 0), &zip_fclose);
  if (!entry) return fail(errorf("读取 %s 失败: %w", name, Error(zip_error_strerror(zip_get_error(zip.get())))));
  const std::string path = dir + "/" + name;
  // O_TRUNC replaces an earlier file of that name, and O_NOFOLLOW makes the open fail if the path
  // is a symlink instead of writing to its target.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) return fail(errorf("创建文件失败: %w", pathError("open", path, errno)));
  Status st = copyEntry(entry.get(), out, name, path, maxBytes);
  // Some write errors surface only at close, so its failure counts too, but it does not replace an
  // earlier error from copyEntry.
  if (::close(out) != 0 && st) st = fail(errorf("写入文件失败: %w", pathError("close", path, errno)));
  // No partly written file stays behind under the final name.
  if (!st) {
    ::unlink(path.c_str());
    return st;
  }
  KLOG("[Xray升级] 内置解压成功: %s", path);
  return {};
}

}  // namespace korb
