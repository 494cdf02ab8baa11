// The built-in unpacker for release archives, for routers without an unzip
// tool: one entry of a zip file, written out as an executable.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace korb {

// Writes the entry named exactly name to dir + "/" + name (mode 0755),
// refusing more than maxBytes of content (unpackCapError). Errors: "打开 zip
// 失败: %w", "zip 中未找到 %s", "读取 %s 失败: %w", "创建文件失败: %w", "写入文件失败:
// %w"; a build without zip support fails with "内置解压不可用". The entry's kind
// is the caller's to check first (checkUnpackable).
Status unzipEntry(const std::string& archive, const std::string& name, const std::string& dir, int64_t maxBytes);
// Whether this build has the built-in unpacker.
bool builtinUnzipAvailable();

}  // namespace korb
