#include "provisioning/zip_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "core/system/logger.h"
#include "provisioning/zip_directory.h"

#ifdef TANDU_HAVE_LIBZIP
#include <zip.h>
#endif

namespace korb {

#ifdef TANDU_HAVE_LIBZIP
namespace {

Status copyEntry(zip_file_t* entry, int out, const std::string& name, const std::string& path, int64_t maxBytes) {
  char buf[32 * 1024];
  int64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) return fail(errorf("读取 %s 失败: %w", name, Error(zip_error_strerror(zip_file_get_error(entry)))));
    if (n == 0) return {};
    total += n;
    if (total > maxBytes) return fail(unpackCapError(name, maxBytes));
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errorf("写入文件失败: %w", pathError("write", path, errno)));
      off += w;
    }
  }
}

}  // namespace

Status unzipEntry(const std::string& archive, const std::string& name, const std::string& dir, int64_t maxBytes) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e(strf("open %s: %s", archive, zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return fail(errorf("打开 zip 失败: %w", e));
  }
  zip_int64_t index = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    zip_close(z);
    return fail(strf("zip 中未找到 %s", name));
  }
  zip_file_t* entry = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!entry) {
    Error e(zip_error_strerror(zip_get_error(z)));
    zip_close(z);
    return fail(errorf("读取 %s 失败: %w", name, e));
  }
  std::string path = dir + "/" + name;
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  Status st;
  if (out < 0) {
    st = fail(errorf("创建文件失败: %w", pathError("open", path, errno)));
  } else {
    st = copyEntry(entry, out, name, path, maxBytes);
    if (::close(out) != 0 && st) st = fail(errorf("写入文件失败: %w", pathError("close", path, errno)));
    if (!st) ::unlink(path.c_str());
  }
  zip_fclose(entry);
  zip_close(z);
  if (st) KLOG("[Xray升级] 内置解压成功: %s", path);
  return st;
}

bool builtinUnzipAvailable() { return true; }

#else

bool builtinUnzipAvailable() { return false; }

Status unzipEntry(const std::string&, const std::string&, const std::string&, int64_t) {
  return fail("内置解压不可用");
}

#endif

}  // namespace korb
