// What a release archive says about one entry, read from the zip's central
// directory before anything is unpacked. Read by hand rather than through a
// zip library, so every build knows the entry's kind and size first,
// including the router's, which has no zip library (README).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace korb {

// More than this much central directory is no release archive's (they list
// a handful of files).
inline constexpr int64_t kZipDirectoryMaxBytes = int64_t{1} << 20;

struct ZipEntryInfo {
  uint64_t size = 0;  // unpacked, as the directory declares it
  uint64_t compressedSize = 0;
  // The Unix file type and permission bits the archive gives; 0 when it
  // gives none (an archive made elsewhere).
  uint32_t unixMode = 0;
  bool dosDirectory = false;
};

// The one entry named exactly name. Errors: "打开 zip 失败: %w" (unreadable,
// not a zip, a directory past its bounds), "zip 中未找到 %s", "zip 中有多个 %s"
// (tools differ in which of them they take).
Result<ZipEntryInfo> findZipEntry(const std::string& archive, const std::string& name);

// The entry may be written out: a regular file of at most maxBytes. Errors:
// "zip 中的 %s 是符号链接" (the unzip tool would make the link, and whatever it
// points at would be read as the new engine), "zip 中的 %s 不是普通文件", and
// unpackCapError.
Status checkUnpackable(const std::string& name, const ZipEntryInfo& entry, int64_t maxBytes);

// The refusal of an entry that is, or unpacks to, more than maxBytes:
// "%s 超过大小上限 (%d 字节)".
Error unpackCapError(const std::string& name, int64_t maxBytes);

// Carried by unpackCapError, so a caller can tell the bound from a tool's
// failure.
struct UnpackCapDetail {};

}  // namespace korb
