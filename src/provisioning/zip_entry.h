// Release archives, read through libzip: what the archive's directory says
// of the one entry an upgrade takes, checked before a byte of it is written,
// and the built-in unpacker for routers without the unzip tool.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace korb {

// More directory than this is no release archive's (they list a handful of
// files), and libzip would hold all of it, names and all, in memory.
inline constexpr int64_t kZipDirectoryMaxBytes = int64_t{1} << 20;

// The refusal of an entry that is, or unpacks to, more than maxBytes:
// "%s 超过大小上限 (%d 字节)".
Error unpackCapError(const std::string& name, int64_t maxBytes);

// Carried by unpackCapError, so a caller can tell the bound from a tool's
// failure.
struct UnpackCapDetail {};

// Whether the entry named exactly name may be written out: the only one of
// that name, a regular file, declared at most maxBytes. Errors: "打开 zip 失败:
// %w" (unreadable, not a zip, a directory past kZipDirectoryMaxBytes), "zip
// 中未找到 %s", "zip 中有多个 %s" (tools differ in which of them they take), "zip
// 中的 %s 是符号链接" (the unzip tool would make the link, and whatever it points
// at would be read as the new engine), "zip 中的 %s 不是普通文件", and
// unpackCapError.
Status checkZipEntry(const std::string& archive, const std::string& name, int64_t maxBytes);

// Writes the entry named exactly name to dir + "/" + name (mode 0755),
// refusing more than maxBytes of content (unpackCapError) whatever the
// directory declares. Errors: "打开 zip 失败: %w", "zip 中未找到 %s", "读取 %s 失败:
// %w", "创建文件失败: %w", "写入文件失败: %w". The entry's kind is the caller's to
// check first (checkZipEntry).
Status unzipEntry(const std::string& archive, const std::string& name, const std::string& dir, int64_t maxBytes);

}  // namespace korb
