/*
 * Reads a zip archive's central directory and judges one entry from it without inflating anything.
 * findZipEntry opens the file, has locateDirectory find the directory from the end record, loads
 * it whole and walks its headers to the single entry of the wanted name. The resulting
 * ZipEntryInfo goes to checkUnpackable, which refuses links, other non-files and oversized
 * entries. Offsets and lengths from the archive are checked against the file or buffer before they
 * are used.
 */
#include "provisioning/zip_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace korb {
namespace {

// Compared with values read by le32, so 0x06054b50 stands in the file as the bytes 50 4b 05 06.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
// The sizes here cover the fixed part of each record; names, extra fields and comments follow it.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralSize = 46;
// The comment's length is a 16-bit field, so the end record starts at most 22 + 65535 bytes before
// the end of a file that stops with the comment.
constexpr size_t kMaxComment = 0xffff;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kDosDirectory = 0x10;
// The Unix file types as archives store them, whatever this system's values.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeRegular = 0100000;
constexpr uint32_t kTypeSymlink = 0120000;

// Little-endian fields from a byte buffer whatever the CPU's byte order.
uint16_t le16(std::string_view b, size_t at) {
  // The casts to uint8_t matter where char is signed: a byte of 0xff would otherwise extend to -1
  // and spoil the upper bits. Bytes 34 12 give 0x1234. Nothing is checked here or in the wider
  // readers, so callers must know that the bytes exist.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}
uint64_t le64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

// Owns the descriptor and closes it once, which is why it cannot be copied. The constructor cannot
// report a failed open, so size() does; it must be the first call, while errno still holds the
// open's error.
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Result<uint64_t> size() const {
    if (fd_ < 0) return fail(pathError("open", path_, errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(pathError("stat", path_, errno));
    return static_cast<uint64_t>(st.st_size);
  }

  // Exactly n bytes at offset.
  Result<std::string> read(uint64_t offset, size_t n) const {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      // pread leaves the file position alone, so reads may come in any order. The buffer is
      // allocated in full beforehand, so callers have to bound n first.
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(pathError("read", path_, errno));
      if (got == 0) return fail(Error(strf("read %s: unexpected EOF", path_)));
      done += static_cast<size_t>(got);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_;
};

struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
};

Error malformed(const std::string& why) { return Error(why); }

// Where the central directory lies, from the end record (and its zip64
// form when the plain one has no room for the numbers).
Result<Directory> locateDirectory(const ArchiveFile& file, uint64_t fileSize) {
  if (fileSize < kEndSize) return fail(malformed("not a valid zip file"));
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(fileSize, kEndSize + kMaxComment));
  const uint64_t tailStart = fileSize - tailSize;
  auto tail = file.read(tailStart, tailSize);
  if (!tail) return fail(tail.error());
  std::optional<size_t> end;
  // Searches backwards from the last place where a whole record fits; in a file of exactly 22
  // bytes that is only i = 0. A signature counts only if its comment also fits in the tail, which
  // rules out many chance matches.
  for (size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (le32(*tail, i) == kEndSignature && i + kEndSize + le16(*tail, i + 20) <= tailSize) {
      end = i;
      break;
    }
  }
  if (!end) return fail(malformed("not a valid zip file"));
  const uint64_t endAt = tailStart + *end;
  // The struct takes offset before size, while the record stores them the other way round, at 16
  // and 12.
  Directory dir{le32(*tail, *end + 16), le32(*tail, *end + 12)};
  if (le16(*tail, *end + 4) != 0 || le16(*tail, *end + 6) != 0) return fail(malformed("multi-disk zip"));
  // A field filled with ones means that the real number is in the zip64 record. The entry count is
  // not used otherwise, but it too can be the one that overflowed.
  const bool zip64 = dir.offset == 0xffffffffu || dir.size == 0xffffffffu || le16(*tail, *end + 10) == 0xffff;
  if (zip64) {
    // The locator, when there is one, ends exactly where the plain end record begins.
    if (endAt < kZip64LocatorSize) return fail(malformed("zip64 locator missing"));
    auto locator = file.read(endAt - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return fail(locator.error());
    if (le32(*locator, 0) != kZip64LocatorSignature) return fail(malformed("zip64 locator missing"));
    const uint64_t at = le64(*locator, 8);
    // Written as a subtraction after the first test, because at + 56 could wrap around for a huge
    // at.
    if (at > fileSize || fileSize - at < kZip64EndSize) return fail(malformed("zip64 end record out of bounds"));
    auto rec = file.read(at, kZip64EndSize);
    if (!rec) return fail(rec.error());
    if (le32(*rec, 0) != kZip64EndSignature) return fail(malformed("zip64 end record missing"));
    dir = Directory{le64(*rec, 48), le64(*rec, 40)};
  }
  // The directory must end before the end record. With endAt 1000 and offset 900, a size of 200
  // exceeds the remaining 100 and is refused, again without a sum that could overflow.
  if (dir.offset > endAt || dir.size > endAt - dir.offset) return fail(malformed("central directory out of bounds"));
  if (dir.size > static_cast<uint64_t>(kZipDirectoryMaxBytes)) {
    return fail(malformed(strf("central directory larger than %d bytes", kZipDirectoryMaxBytes)));
  }
  return dir;
}

// The sizes a zip64 extra field holds for the fields marked 0xffffffff, in
// the order the format fixes.
Status readZip64Sizes(std::string_view extra, ZipEntryInfo& e, bool bigSize, bool bigCompressed) {
  // An extra field is a chain of blocks: 2 bytes of id, 2 of length, then the data. Blocks with
  // another id are skipped, and one that claims to pass the end stops the search.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = le16(extra, at), len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == kZip64ExtraId) {
      std::string_view data = extra.substr(at + 4, len);
      size_t pos = 0;
      // Only the marked sizes are stored, without gaps: with both marked the compressed size is at
      // 8, with it alone at 0.
      if (bigSize) {
        if (pos + 8 > data.size()) return fail(malformed("zip64 sizes missing"));
        e.size = le64(data, pos);
        pos += 8;
      }
      if (bigCompressed) {
        if (pos + 8 > data.size()) return fail(malformed("zip64 sizes missing"));
        e.compressedSize = le64(data, pos);
      }
      return {};
    }
    at += 4 + len;
  }
  return fail(malformed("zip64 sizes missing"));
}

}  // namespace

Error unpackCapError(const std::string& name, int64_t maxBytes) {
  // The detail lets callers tell this error from others without reading its text; the upgrade uses
  // it to skip its second unpacker.
  return Error(strf("%s 超过大小上限 (%d 字节)", name, maxBytes)).withDetail(UnpackCapDetail{});
}

Result<ZipEntryInfo> findZipEntry(const std::string& archive, const std::string& name) {
  ArchiveFile file(archive);
  auto size = file.size();
  if (!size) return fail(errorf("打开 zip 失败: %w", size.error()));
  auto dir = locateDirectory(file, *size);
  if (!dir) return fail(errorf("打开 zip 失败: %w", dir.error()));
  auto bytes = file.read(dir->offset, static_cast<size_t>(dir->size));
  if (!bytes) return fail(errorf("打开 zip 失败: %w", bytes.error()));
  std::string_view cd = *bytes;

  std::optional<ZipEntryInfo> found;
  for (size_t at = 0; at < cd.size();) {
    // The length test comes first, so le32 does not read past the end of the buffer.
    if (cd.size() - at < kCentralSize || le32(cd, at) != kCentralSignature) {
      return fail(errorf("打开 zip 失败: %w", malformed("central directory damaged")));
    }
    const size_t nameLen = le16(cd, at + 28), extraLen = le16(cd, at + 30), commentLen = le16(cd, at + 32);
    // At least 46 beyond at, so the walk moves forward even when all three lengths are 0.
    const size_t next = at + kCentralSize + nameLen + extraLen + commentLen;
    if (next > cd.size()) return fail(errorf("打开 zip 失败: %w", malformed("central directory damaged")));
    if (cd.substr(at + kCentralSize, nameLen) == name) {
      // The walk goes on after a match to find this case. With two entries of one name, the one
      // checked here need not be the one that an unpacker writes.
      if (found) return fail(strf("zip 中有多个 %s", name));
      ZipEntryInfo e;
      e.compressedSize = le32(cd, at + 20);
      e.size = le32(cd, at + 24);
      const uint32_t external = le32(cd, at + 38);
      // The upper half holds the Unix mode: 0x81ED0000 gives 0100755, a regular file with mode
      // 755. The lower half carries the DOS attributes.
      e.unixMode = external >> 16;
      e.dosDirectory = (external & kDosDirectory) != 0;
      // Both marks are noted before readZip64Sizes overwrites the fields they are taken from.
      const bool bigCompressed = e.compressedSize == 0xffffffffu, bigSize = e.size == 0xffffffffu;
      if (bigSize || bigCompressed) {
        std::string_view extra = cd.substr(at + kCentralSize + nameLen, extraLen);
        if (auto st = readZip64Sizes(extra, e, bigSize, bigCompressed); !st) {
          return fail(errorf("打开 zip 失败: %w", st.error()));
        }
      }
      found = e;
    }
    at = next;
  }
  if (!found) return fail(strf("zip 中未找到 %s", name));
  return *found;
}

Status checkUnpackable(const std::string& name, const ZipEntryInfo& entry, int64_t maxBytes) {
  const uint32_t type = entry.unixMode & kTypeMask;
  if (type == kTypeSymlink) return fail(strf("zip 中的 %s 是符号链接", name));
  // No type at all is what archives made off Unix carry for a file.
  if ((type != 0 && type != kTypeRegular) || entry.dosDirectory) return fail(strf("zip 中的 %s 不是普通文件", name));
  // Judges the declared size only; an entry of exactly maxBytes passes. maxBytes must not be
  // negative, as the cast would make it a huge limit.
  if (entry.size > static_cast<uint64_t>(maxBytes)) return fail(unpackCapError(name, maxBytes));
  return {};
}

}  // namespace korb
