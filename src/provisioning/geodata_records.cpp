/*
 * Walks a file's protobuf framing field by field and reports the byte offset of the first break.
 * The check opens the file, takes its identity from the open descriptor and stops there if that
 * identity has passed before. Otherwise one walker descends from list to entry to rule, sharing a
 * single read position and buffer. Only a pass is remembered, in a process-wide list behind a
 * mutex; what names and rules contain is skipped, not judged.
 */
#include "provisioning/geodata_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace korb {
namespace {

constexpr size_t kRecordBuffer = 64 * 1024;
// Files that passed, newest last: the two databases and a candidate or two.
constexpr size_t kRememberedFiles = 8;

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireBytes = 2;
constexpr int kWireFixed32 = 5;

// Ties a pass to one state of one file. Replacing the file by rename brings another inode, and
// writing into it moves the change time, so either way it is walked again.
struct FileIdentity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::mutex& rememberedMu() {
  static std::mutex mu;
  return mu;
}
std::deque<FileIdentity>& remembered() {
  static auto* files = new std::deque<FileIdentity>;
  return *files;
}

bool isRemembered(const FileIdentity& id) {
  std::lock_guard lk(rememberedMu());
  for (const auto& f : remembered()) {
    if (f == id) return true;
  }
  return false;
}

void remember(const FileIdentity& id) {
  std::lock_guard lk(rememberedMu());
  auto& files = remembered();
  // Drop the path's older pass first, so a file replaced repeatedly holds one slot. This also
  // absorbs two threads that walked the same file at once, since the lock is not held during a
  // walk.
  std::erase_if(files, [&](const FileIdentity& f) { return f.path == id.path; });
  files.push_back(id);
  if (files.size() > kRememberedFiles) files.pop_front();
}

// The protobuf framing of one file, walked with explicit ends: every length
// is checked against the message that holds it before anything is skipped.
class RecordWalker {
 public:
  RecordWalker(int fd, uint64_t size, std::string_view fileName) : fd_(fd), size_(size), name_(fileName) {}

  Status walkList() {
    if (size_ == 0) return fault(0, "文件为空");
    while (pos_ < size_) {
      const uint64_t at = pos_;
      uint64_t key = 0, len = 0;
      if (auto st = varint(key); !st) return st;
      // The whole key must equal 1 << 3 | 2 = 10, which is field 1 with a length.
      if (key != (1u << 3 | kWireBytes)) {
        return fault(at, strf("列表中出现非条目字段 (字段 %d, 类型 %d)", static_cast<int64_t>(key >> 3),
                              static_cast<int64_t>(key & 7)));
      }
      if (auto st = length(len, size_, at); !st) return st;
      if (auto st = walkEntry(pos_ + len); !st) return st;
    }
    return {};
  }

 private:
  Status walkEntry(uint64_t end) {
    const uint64_t start = pos_;
    bool named = false;
    // Each step inside either fails or leaves pos_ at or before end, so the loop stops exactly on
    // end, where the next entry starts. An entry of length 0 skips the loop and fails for want of
    // a name.
    while (pos_ < end) {
      const uint64_t at = pos_;
      uint64_t key = 0;
      if (auto st = fieldKey(key, at); !st) return st;
      const uint64_t field = key >> 3;
      const int wire = static_cast<int>(key & 7);
      if (wire != kWireBytes) {
        if (auto st = skipScalar(wire, end, at); !st) return st;
        continue;
      }
      uint64_t len = 0;
      if (auto st = length(len, end, at); !st) return st;
      if (field == 1) {
        if (len == 0) return fault(at, "分类名称为空");
        named = true;
        pos_ += len;
      } else if (field == 2) {
        if (auto st = walkRule(pos_ + len); !st) return st;
      } else {
        pos_ += len;
      }
    }
    if (!named) return fault(start, "条目缺少分类名称");
    return {};
  }

  Status walkRule(uint64_t end) {
    while (pos_ < end) {
      const uint64_t at = pos_;
      uint64_t key = 0;
      if (auto st = fieldKey(key, at); !st) return st;
      const int wire = static_cast<int>(key & 7);
      if (wire != kWireBytes) {
        if (auto st = skipScalar(wire, end, at); !st) return st;
        continue;
      }
      uint64_t len = 0;
      if (auto st = length(len, end, at); !st) return st;
      pos_ += len;
    }
    return {};
  }

  Status fieldKey(uint64_t& key, uint64_t at) {
    if (auto st = varint(key); !st) return st;
    if ((key >> 3) == 0) return fault(at, "字段号为 0");
    return {};
  }

  // A length field whose bytes must end within end.
  Status length(uint64_t& len, uint64_t end, uint64_t at) {
    if (auto st = varint(len); !st) return st;
    // The varint may itself have run past end, and end - pos_ would then wrap to a huge value, so
    // that is tested first. With end 100 and pos_ 98, a length of 2 fits and 3 fails.
    if (pos_ > end || len > end - pos_) return fault(at, "长度超出所在记录");
    return {};
  }

  Status skipScalar(int wire, uint64_t end, uint64_t at) {
    uint64_t ignored = 0;
    switch (wire) {
      case kWireVarint:
        if (auto st = varint(ignored); !st) return st;
        break;
      case kWireFixed64:
        pos_ += 8;
        break;
      case kWireFixed32:
        pos_ += 4;
        break;
      default:
        return fault(at, strf("无效的字段类型 %d", static_cast<int64_t>(wire)));
    }
    if (pos_ > end) return fault(at, "字段超出所在记录");
    return {};
  }

  Status varint(uint64_t& v) {
    const uint64_t at = pos_;
    v = 0;
    // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. A tenth byte that
    // still announces another one is a fault.
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t b = 0;
      if (auto st = byte(b); !st) return st;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return {};
    }
    return fault(at, "变长整数过长");
  }

  Status byte(uint8_t& b) {
    if (pos_ >= size_) return fault(pos_, "记录在文件末尾中断");
    // Skips only move pos_, so the next byte may lie outside the buffer, which is then refilled
    // from pos_ without a seek. bufLen_ starts at 0, which forces the first read.
    if (pos_ < bufAt_ || pos_ >= bufAt_ + bufLen_) {
      ssize_t got;
      do {
        got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
      } while (got < 0 && errno == EINTR);
      // Carries no GeoRecordsFault, so a caller can tell a read error from bad content.
      if (got < 0) return fail(Error(strf("read: %s", errnoText(errno))));
      if (got == 0) return fault(pos_, "记录在文件末尾中断");
      bufAt_ = pos_;
      bufLen_ = static_cast<uint64_t>(got);
    }
    b = static_cast<uint8_t>(buf_[pos_ - bufAt_]);
    ++pos_;
    return {};
  }

  std::unexpected<Error> fault(uint64_t at, const std::string& why) const {
    return fail(Error(strf("%s 格式无效 (第 %d 字节): %s", name_, static_cast<int64_t>(at), why))
                    .withDetail(GeoRecordsFault{}));
  }

  int fd_;
  uint64_t size_;
  std::string name_;
  uint64_t pos_ = 0;
  std::vector<char> buf_ = std::vector<char>(kRecordBuffer);
  uint64_t bufAt_ = 0;
  uint64_t bufLen_ = 0;
};

}  // namespace

Status checkGeoDataRecords(const std::string& path, std::string_view fileName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  // Asked of the descriptor, so identity and walked bytes belong to one file even if path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("stat", path, err));
  }
  const FileIdentity id{path,
                        st.st_dev,
                        st.st_ino,
                        static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_ctim.tv_sec),
                        static_cast<int64_t>(st.st_ctim.tv_nsec)};
  if (isRemembered(id)) {
    ::close(fd);
    return {};
  }
  Status walked = RecordWalker(fd, static_cast<uint64_t>(st.st_size), fileName).walkList();
  ::close(fd);
  if (walked) remember(id);
  return walked;
}

}  // namespace korb
